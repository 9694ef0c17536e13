#include "editor/http/budget.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tavik::http {
namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void note_peak(std::size_t held) {
  std::size_t seen = g_peak.load();
  while (held > seen && !g_peak.compare_exchange_weak(seen, held)) {
  }
}

}  // namespace

BudgetHold::~BudgetHold() { give_back(bytes_); }

BudgetHold::BudgetHold(BudgetHold&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this != &other) {
    give_back(bytes_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BudgetHold::take(std::size_t n, bool kept_room) {
  if (n == 0) return true;
  const std::size_t limit =
      kept_room || (n <= kSmallAnswer && bytes_ <= kSmallAnswer - n) ? kAnswerBudget : kAnswerBudget - kSmallAnswerRoom;
  std::size_t held = g_held.load();
  do {
    if (held > limit || n > limit - held) return false;
  } while (!g_held.compare_exchange_weak(held, held + n));
  note_peak(held + n);
  bytes_ += n;
  return true;
}

void BudgetHold::give_back(std::size_t n) {
  n = std::min(n, bytes_);
  if (n == 0) return;
  bytes_ -= n;
  g_held.fetch_sub(n);
}

BudgetHold BudgetHold::split(std::size_t n) {
  BudgetHold part;
  part.bytes_ = std::min(n, bytes_);
  bytes_ -= part.bytes_;
  return part;
}

std::size_t answer_bytes_held() { return g_held.load(); }
std::size_t answer_bytes_peak() { return g_peak.load(); }
void reset_answer_peak() { g_peak.store(g_held.load()); }

}  // namespace tavik::http
