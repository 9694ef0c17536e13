// Owners of the instance rows of a project, by instance id.
#include "engine/engine/compile/level.hpp"

#include "common/error.hpp"

namespace tavik::compile {

// An id whose level was dropped still has a row, marked kNone, so an unknown id and an unowned one
// both give nullptr.
const std::string* InstanceOwners::owner(std::string_view id) const {
  const std::uint32_t row = table_.find(id, IdTable::hash(id), [this](std::uint32_t r) { return id_of(r); });
  if (row == IdTable::kAbsent || row_level(rows_[row]) == kNone) return nullptr;
  return &levels_[row_level(rows_[row])];
}

// A level keeps its index for good, even after drop_level, which is why last_level_ can be reused
// without a new lookup for a run of calls naming the same level.
std::uint32_t InstanceOwners::level_index(const std::string& level) {
  if (last_level_ != kNone && levels_[last_level_] == level) return last_level_;
  auto [it, fresh] = index_.try_emplace(level, static_cast<std::uint32_t>(levels_.size()));
  if (fresh) {
    if (levels_.size() >= kNone) throw Error("关卡太多");
    levels_.push_back(level);
    level_rows_.emplace_back();
  }
  last_level_ = it->second;
  return it->second;
}

std::uint32_t InstanceOwners::row_of(std::string_view id) {
  const auto next = static_cast<std::uint32_t>(rows_.size());
  const auto [row, fresh] = table_.try_emplace(id, next, [this](std::uint32_t r) { return id_of(r); });
  if (fresh) {
    // Packs where the id starts in text_ above the low 24 bits, which hold the level index. An id
    // starting at 5 is stored as 5 << 24 | kNone. The start must be read before the append below.
    rows_.push_back(std::uint64_t{text_.size()} << 24 | kNone);
    text_.append(id);
  }
  return row;
}

// Moving a row leaves its entry on the former level's list, so those lists may hold stale or
// repeated rows. drop_level checks each row's current level for that reason.
void InstanceOwners::give(std::uint32_t row, std::uint32_t level) {
  if (row_level(rows_[row]) == level) return;  // on the level's list already
  rows_[row] = row_at(rows_[row]) << 24 | level;
  level_rows_[level].push_back(row);
}

void InstanceOwners::set(std::string_view id, const std::string& level) {
  const std::uint32_t l = level_index(level);
  give(row_of(id), l);
}

// Unlike set, which moves the id, an existing owner wins here.
void InstanceOwners::add(std::string_view id, const std::string& level) {
  const std::uint32_t l = level_index(level);
  const std::uint32_t row = row_of(id);
  if (row_level(rows_[row]) == kNone) give(row, l);
}

const std::string& InstanceOwners::claim(std::string_view id, const std::string& level) {
  const std::uint32_t l = level_index(level);
  const std::uint32_t row = row_of(id);
  if (row_level(rows_[row]) == kNone) give(row, l);
  return levels_[row_level(rows_[row])];
}

void InstanceOwners::drop_level(const std::string& level) {
  auto found = index_.find(level);
  if (found == index_.end()) return;
  const std::uint32_t l = found->second;
  for (const std::uint32_t r : level_rows_[l])  // rows given to another level since stay
    if (row_level(rows_[r]) == l) rows_[r] = row_at(rows_[r]) << 24 | kNone;
  level_rows_[l] = {};
}

}  // namespace tavik::compile
