#pragma once
// One memory budget for the answers the local servers of this process keep
// in memory: answers being built, and the bytes of answers that wait for a
// client to read them. A byte is taken from the budget before it is held and
// given back once it is sent or dropped, so clients that do not read cannot
// make the process hold more than the budget together: an answer that finds
// no room is refused, and the answers of other clients go on. Files are
// sent from disk and take nothing from it.
#include <cstddef>
#include <memory>

namespace tavik::http {

// All answers together, of both local servers.
inline constexpr std::size_t kAnswerBudget = std::size_t{64} << 20;
// The last kSmallAnswerRoom bytes of the budget are kept for the first
// kSmallAnswer bytes of each answer (a whole small answer, an error), so
// that small answers still go out once large ones have taken the rest.
inline constexpr std::size_t kSmallAnswer = 64 * 1024;
inline constexpr std::size_t kSmallAnswerRoom = std::size_t{8} << 20;
// What one connection's answer may hold of the budget (what is being built
// and what waits for its client together) while other answers hold bytes of
// it: clients that do not read their answers hold a share each, never the
// whole budget, so that the others' answers still find room.
inline constexpr std::size_t kAnswerShare = kAnswerBudget / 16 + kSmallAnswer;
// What one connection's answer may hold at most, past its share, when no
// other answer holds any of the budget: one large answer is given whole
// when nothing else waits, and stays bounded all the same.
inline constexpr std::size_t kAnswerAlone = kAnswerBudget / 2 + kSmallAnswer;
static_assert(kAnswerShare <= kAnswerAlone && kAnswerAlone <= kAnswerBudget - kSmallAnswerRoom);

struct BudgetShare;

// Bytes of the budget held for one answer (or a part of one); given back
// when the hold is destroyed. A hold made on a thread that serves one
// connection (ConnectionShare) counts in that connection's share, as do
// the holds split off it, wherever they go.
class BudgetHold {
public:
  BudgetHold();
  ~BudgetHold();
  BudgetHold(BudgetHold&& other) noexcept;
  BudgetHold& operator=(BudgetHold&& other) noexcept;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Takes `n` more bytes; false, taking nothing, when they do not fit (in
  // the budget, or in the connection's share). Past its share a connection
  // may take bytes only while no other answer holds any of the budget, up to
  // kAnswerAlone. The bytes that bring the hold up to kSmallAnswer may use
  // the kept room, as may all of them with `kept_room` (the short notes that
  // take the place of an answer that found no room, which the share does not
  // bound either); others leave it.
  bool take(std::size_t n, bool kept_room = false);
  // Whether the last take() that failed was refused by the connection's
  // share (other answers held bytes of the budget meanwhile) rather than by
  // the budget or kAnswerAlone.
  bool refused_by_share() const { return refused_by_share_; }
  // Gives back up to `n` of the bytes held.
  void give_back(std::size_t n);
  // Moves up to `n` of the bytes held into a hold of their own.
  BudgetHold split(std::size_t n);
  std::size_t bytes() const { return bytes_; }

private:
  std::size_t bytes_ = 0;
  std::shared_ptr<BudgetShare> share_;
  bool refused_by_share_ = false;
};

// While one lives, the holds made on this thread count in one share of
// `limit` bytes: what a server's thread for one connection sets around its
// handler.
class ConnectionShare {
public:
  explicit ConnectionShare(std::size_t limit);
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

private:
  std::shared_ptr<BudgetShare> outer_;
};

// The budget's own accounting: the bytes held now, and the most held at
// once since the last reset_answer_peak().
std::size_t answer_bytes_held();
std::size_t answer_bytes_peak();
void reset_answer_peak();

}  // namespace tavik::http
