#include "editor/http/budget.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tavik::http {

// The bytes one connection's holds take together, and their bound.
struct BudgetShare {
  explicit BudgetShare(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::atomic<std::size_t> held{0};
};

namespace {

thread_local std::shared_ptr<BudgetShare> t_share;

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void note_peak(std::size_t held) {
  std::size_t seen = g_peak.load();
  while (held > seen && !g_peak.compare_exchange_weak(seen, held)) {
  }
}

}  // namespace

BudgetHold::BudgetHold() : share_(t_share) {}

BudgetHold::~BudgetHold() { give_back(bytes_); }

BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)), share_(std::move(other.share_)) {}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this != &other) {
    give_back(bytes_);
    bytes_ = std::exchange(other.bytes_, 0);
    share_ = std::move(other.share_);
  }
  return *this;
}

bool BudgetHold::take(std::size_t n, bool kept_room) {
  if (n == 0) return true;
  refused_by_share_ = false;
  // The connection's share first: past it, its other clients' answers would
  // find the budget taken. Past it the connection may go on only while no
  // other answer holds any of the budget, and no further than kAnswerAlone.
  bool past_share = false;
  std::size_t mine = 0;
  if (share_) {
    mine = share_->held.load();
    do {
      past_share = !kept_room && (mine > share_->limit || n > share_->limit - mine);
      if (past_share && (mine > kAnswerAlone || n > kAnswerAlone - mine)) return false;
    } while (!share_->held.compare_exchange_weak(mine, mine + n));
  }
  const std::size_t limit =
      kept_room || (n <= kSmallAnswer && bytes_ <= kSmallAnswer - n) ? kAnswerBudget : kAnswerBudget - kSmallAnswerRoom;
  std::size_t held = g_held.load();
  do {
    // Past the share, every byte the budget holds must be this connection's
    // own (mine + n is within kAnswerAlone, far within the limit).
    const bool others = past_share && held != mine;
    if (others || held > limit || n > limit - held) {
      if (share_) share_->held.fetch_sub(n);
      refused_by_share_ = others;
      return false;
    }
  } while (!g_held.compare_exchange_weak(held, held + n));
  note_peak(held + n);
  bytes_ += n;
  return true;
}

void BudgetHold::give_back(std::size_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  bytes_ -= n;
  if (share_) share_->held.fetch_sub(n);
  g_held.fetch_sub(n);
}

BudgetHold BudgetHold::split(std::size_t n) {
  BudgetHold part;
  part.share_ = share_;
  part.bytes_ = std::min(n, bytes_);
  bytes_ -= part.bytes_;
  return part;
}

ConnectionShare::ConnectionShare(std::size_t limit)
    : outer_(std::exchange(t_share, std::make_shared<BudgetShare>(limit))) {}

ConnectionShare::~ConnectionShare() { t_share = std::move(outer_); }

std::size_t answer_bytes_held() { return g_held.load(); }
std::size_t answer_bytes_peak() { return g_peak.load(); }
void reset_answer_peak() { g_peak.store(g_held.load()); }

}  // namespace tavik::http
