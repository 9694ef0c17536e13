#pragma once
// A hash table of string ids that keeps no ids of its own: an entry is a
// number the caller gives (a place in the caller's own list), and the id of
// an entry is asked of the caller. Eight bytes a slot, no allocation per
// entry: for the hundreds of thousands of cell objects of a large level.
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::compile {

class IdTable {
public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  static std::uint64_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

  std::size_t size() const { return size_; }

  // Room for `n` entries without growing.
  void reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (full(n, capacity)) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

  // The entry of `id` (whose hash is `h`), or kAbsent. `id_of(entry)` gives
  // the id of an entry.
  template <class IdOf>
  std::uint32_t find(std::string_view id, std::uint64_t h, const IdOf& id_of) const {
    if (slots_.empty()) return kAbsent;
    const std::uint32_t tag = tag_of(h);
    for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return kAbsent;
      if (static_cast<std::uint32_t>(slot >> 32) == tag) {
        const auto entry = static_cast<std::uint32_t>(slot) - 1;
        if (id_of(entry) == id) return entry;
      }
    }
  }

  // The entry of `id`, or `entry` added for it (then true). `entry` must be
  // below kAbsent; `id_of` must already give `id` for it where it is asked.
  template <class IdOf>
  std::pair<std::uint32_t, bool> try_emplace(std::string_view id, std::uint32_t entry, const IdOf& id_of) {
    const std::uint64_t h = hash(id);
    if (const std::uint32_t found = find(id, h, id_of); found != kAbsent) return {found, false};
    if (full(size_ + 1, slots_.size())) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    place(tag_of(h), entry);
    ++size_;
    return {entry, true};
  }

private:
  // Whether `n` entries fill `capacity` slots more than three quarters.
  static bool full(std::size_t n, std::size_t capacity) { return n * 4 > capacity * 3; }
  // The upper half of the hash: it picks the first slot and is kept in the
  // slot to pass over other ids without asking for them.
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  void place(std::uint32_t tag, std::uint32_t entry) {
    std::size_t i = tag & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (std::uint64_t{tag} << 32) | (std::uint64_t{entry} + 1);
  }

  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, 0);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const std::uint64_t slot : old)
      if (slot != 0) place(static_cast<std::uint32_t>(slot >> 32), static_cast<std::uint32_t>(slot) - 1);
  }

  std::vector<std::uint64_t> slots_;  // tag << 32 | (entry + 1); 0: empty
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tavik::compile
