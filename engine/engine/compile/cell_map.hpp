#pragma once
// Grid positions (x, y) mapped to a small number, in one open-addressed
// table or, once they cover much of the grid, in one array: the placement
// rules of a large level look up a position per cell, and a node per
// position (std::unordered_map) costs more than the rest of the work.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::compile {

class CellMap {
public:
  // The value no entry may hold (it marks a free slot).
  static constexpr std::uint32_t kFree = UINT32_MAX;

  static std::uint64_t key(std::uint32_t x, std::uint32_t y) {
    return (static_cast<std::uint64_t>(x) << 32) | y;
  }

  CellMap() = default;
  // Positions inside a width × height grid move to a plain array, one entry
  // per cell in row order, once they fill an eighth of it (the array then
  // costs at most 32 bytes an entry, no more than the table).
  CellMap(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for `n` entries without rehashing.
  void reserve(std::size_t n) {
    if (dense_.empty() && n * 8 >= area() && area() > 0) {
      densify();
      return;
    }
    std::size_t want = 16;
    while (want / 2 < n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // The entry of `k`, made with `value` (never kFree) when there was none;
  // true when it was made. The pointer stays valid until the next insert.
  std::pair<std::uint32_t*, bool> try_emplace(std::uint64_t k, std::uint32_t value) {
    if (std::uint32_t* cell = dense_at(k)) {
      if (*cell != kFree) return {cell, false};
      *cell = value;
      ++size_;
      return {cell, true};
    }
    if ((slots_used_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    Slot* s = probe(k);
    if (s->value != kFree) return {&s->value, false};
    s->key = k;
    s->value = value;
    ++size_;
    ++slots_used_;
    if (dense_.empty() && area() > 0 && size_ * 8 >= area()) {
      densify();
      return {find_mut(k), true};
    }
    return {&s->value, true};
  }
  // True when `k` was not in the map (a set: the value is 0).
  bool insert(std::uint64_t k) { return try_emplace(k, 0).second; }

  const std::uint32_t* find(std::uint64_t k) const { return const_cast<CellMap*>(this)->find_mut(k); }

  // Calls `each(key, value)` for every entry, in no particular order.
  template <class F>
  void for_each(F&& each) const {
    for (std::size_t i = 0; i < dense_.size(); ++i)
      if (dense_[i] != kFree) each(key(static_cast<std::uint32_t>(i % width_), static_cast<std::uint32_t>(i / width_)), dense_[i]);
    for (const Slot& s : slots_)
      if (s.value != kFree) each(s.key, s.value);
  }

private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = kFree;
  };

  std::uint64_t area() const { return std::uint64_t{width_} * height_; }

  std::uint32_t* dense_at(std::uint64_t k) {
    if (dense_.empty()) return nullptr;
    const auto x = static_cast<std::uint32_t>(k >> 32), y = static_cast<std::uint32_t>(k);
    if (x >= width_ || y >= height_) return nullptr;
    return &dense_[std::size_t{y} * width_ + x];
  }
  std::uint32_t* find_mut(std::uint64_t k) {
    if (std::uint32_t* cell = dense_at(k)) return *cell == kFree ? nullptr : cell;
    if (slots_.empty()) return nullptr;
    Slot* s = probe(k);
    return s->value == kFree ? nullptr : &s->value;
  }

  // Moves the entries inside the grid to the array.
  void densify() {
    dense_.assign(static_cast<std::size_t>(area()), kFree);
    std::vector<Slot> old;
    old.swap(slots_);
    slots_used_ = 0;
    for (const Slot& s : old) {
      if (s.value == kFree) continue;
      if (std::uint32_t* cell = dense_at(s.key)) {
        *cell = s.value;
      } else {
        if ((slots_used_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        *probe(s.key) = s;
        ++slots_used_;
      }
    }
  }

  static std::size_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  Slot* probe(std::uint64_t k) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(k) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.value == kFree || s.key == k) return &s;
    }
  }
  void rehash(std::size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.value == kFree) continue;
      *probe(s.key) = s;
    }
  }

  std::uint32_t width_ = 0, height_ = 0;
  std::vector<std::uint32_t> dense_;  // width × height entries once dense, kFree where none
  std::vector<Slot> slots_;           // a power of two, at most half full: the other entries
  std::size_t slots_used_ = 0;
  std::size_t size_ = 0;
};

// The number whose decimal text (as fmt writes it: no sign, no leading
// zero) is exactly `s`; none for any other text.
inline std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace tavik::compile
