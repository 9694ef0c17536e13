#include "engine/engine/compile/identity.hpp"

#include "common/text.hpp"

#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tavik::compile {

KnownLevels known_levels(const std::vector<store::Canvas>& rows, const CompiledIndex& record,
                         const LevelBases& bases, const LevelDigests& master_states,
                         const std::vector<MasterFile>& masters) {
  KnownLevels known;
  known.recorded = record.ids;
  known.order.reserve(record.levels.size());
  for (const auto& [name, fingerprint] : record.levels) known.order.push_back(name);
  if (!master_states.empty()) {
    known.files.emplace();
    for (const auto& [file, state] : master_states) known.files->insert(file);
    // A master renamed with its bytes unchanged is the master it was.
    std::set<std::string> present;
    for (const auto& m : masters) present.insert(m.name);
    for (const auto& m : masters)
      if (!m.state.empty() && !known.files->count(m.name) &&
          project::master_bytes_known(master_states, m.name, m.state, present) == project::MasterBytes::as_left)
        known.files->insert(m.name);
  }
  // A stored level is known by the name its text gave it (a rename in the
  // editor not yet saved is not in the text), else by the name its heading
  // reads back.
  std::unordered_set<std::string> stored;
  for (const auto& r : rows) stored.insert(r.id);
  for (const auto& [name, id] : record.ids)
    if (stored.count(id)) known.stored.emplace(id, name);
  for (const auto& r : rows) known.stored.emplace(r.id, project::name_read_back(1, r.name));
  std::vector<const store::Canvas*> by_ord;
  by_ord.reserve(rows.size());
  for (const auto& r : rows) by_ord.push_back(&r);
  std::stable_sort(by_ord.begin(), by_ord.end(), [](const auto* a, const auto* b) { return a->ord < b->ord; });
  for (std::size_t k = 0; k < by_ord.size(); ++k) known.stored_at.emplace(by_ord[k]->id, k);
  known.made_in_editor = bases.made_in_editor(rows);
  return known;
}

// ---- Where a level's text stands ----

std::vector<LevelSource> level_sources(std::string_view text, const std::vector<MasterFile>& masters) {
  std::vector<LevelSource> out;
  std::map<std::string, std::uint32_t> places;  // file → levels so far
  std::size_t m = 0;
  for (auto& s : mark_sections(text)) {
    if (s.component) continue;
    // The master whose text holds the heading.
    while (m + 1 < masters.size() && masters[m + 1].at <= s.start) ++m;
    LevelSource where;
    if (!masters.empty() && masters[m].at <= s.start) where.file = masters[m].name;
    where.at = places[where.file]++;
    where.name = std::move(s.name);
    where.digest = std::move(s.digest);
    where.named_digest = std::move(s.named_digest);
    out.push_back(std::move(where));
  }
  return out;
}

std::vector<LevelSource> level_sources_of(std::string_view text, const std::string& file) {
  return level_sources(text, {MasterFile{file, 0}});
}

// ---- Which level of the database each level of the text is ----

namespace {

using Key = std::string;

Key key_of(std::initializer_list<std::string_view> parts) {
  Key k;
  for (const auto p : parts) {
    k += p;
    k += '\0';
  }
  return k;
}

// The levels of the text left without an id and the bases that know where
// their text stood, matched tier by tier. A tier pairs the levels left and
// the bases left that share its key in their order (the text's, and the
// bases' by master and place), so that a tier costs one pass however many
// levels and bases share a key.
class Matching {
public:
  struct Base {
    std::string id;
    const LevelSource* where = nullptr;
    bool named_digest = false;  // its digest is of its name and block (an earlier version's)
    bool taken = false;
  };

  Matching(const std::vector<LevelSource>& sources, std::vector<std::optional<std::string>>& ids,
           std::vector<bool>& matched, std::vector<Base> bases)
      : sources_(sources), ids_(ids), matched_(matched), bases_(std::move(bases)) {
    std::sort(bases_.begin(), bases_.end(), [](const Base& a, const Base& b) {
      return std::tie(a.where->file, a.where->at, a.id) < std::tie(b.where->file, b.where->at, b.id);
    });
  }

  const std::vector<Base>& bases() const { return bases_; }

  // Each base left given to the level `level_of(base)` names (none: none),
  // all worked out before any is given.
  template <class LevelOf>
  void pair_each(LevelOf level_of) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // base, level
    for (std::size_t b = 0; b < bases_.size(); ++b)
      if (!bases_[b].taken)
        if (const std::optional<std::size_t> i = level_of(bases_[b]); i && !ids_[*i]) pairs.emplace_back(b, *i);
    for (const auto& [b, i] : pairs) {
      if (ids_[i]) continue;
      bases_[b].taken = true;
      ids_[i] = bases_[b].id;
      matched_[i] = true;
    }
  }

  // `level_keys(i, keys)` adds the keys of level i; `base_key(base)` is the
  // key of a base, if it has one in this tier; `open(base)` whether the tier
  // may give it to a level.
  template <class LevelKeys, class BaseKey, class Open>
  void tier(LevelKeys level_keys, BaseKey base_key, Open open) {
    tier(level_keys, base_key, open, [](std::size_t, const Base&) { return true; });
  }
  // The same, a level taking a base only where `fits(level, base)`.
  template <class LevelKeys, class BaseKey, class Open, class Fits>
  void tier(LevelKeys level_keys, BaseKey base_key, Open open, Fits fits) {
    std::unordered_map<Key, std::vector<std::size_t>> groups;  // key → bases, in order
    for (std::size_t b = 0; b < bases_.size(); ++b) {
      if (bases_[b].taken || !open(bases_[b])) continue;
      if (const std::optional<Key> k = base_key(bases_[b])) groups[*k].push_back(b);
    }
    if (groups.empty()) return;
    std::unordered_map<Key, std::size_t> next;  // key → the first base of its group not taken
    std::vector<Key> keys;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i]) continue;
      keys.clear();
      level_keys(i, keys);
      for (const auto& k : keys) {
        const auto g = groups.find(k);
        if (g == groups.end()) continue;
        auto& c = next[k];
        while (c < g->second.size() && bases_[g->second[c]].taken) ++c;
        if (c == g->second.size() || !fits(i, bases_[g->second[c]])) continue;
        const std::size_t b = g->second[c++];
        bases_[b].taken = true;
        ids_[i] = bases_[b].id;
        matched_[i] = true;
        break;
      }
    }
  }

private:
  const std::vector<LevelSource>& sources_;
  std::vector<std::optional<std::string>>& ids_;
  std::vector<bool>& matched_;
  std::vector<Base> bases_;
};

// A level's own id that is a level made in the editor that no text held
// (`made_in_editor`): the compile (and a dry run alike) is refused, naming
// both.
std::optional<std::string> editor_id_claimed(const std::vector<std::optional<std::string>>& explicit_ids,
                                             const std::vector<std::string>& names, const KnownLevels& known) {
  for (std::size_t e = 0; e < explicit_ids.size(); ++e) {
    if (!explicit_ids[e] || !known.made_in_editor.count(*explicit_ids[e])) continue;
    const std::string& id = *explicit_ids[e];
    const auto shown = known.stored.find(id);
    return fmt::format("关卡 id 冲突：第 {} 关「{}」写的 id `{}` 是编辑器里新建、还没保存进正本的关卡「{}」的，"
                       "两关不能是同一个 id（改掉或删掉正本里的这个 id 再编译）",
                       e + 1, names[e], id, shown == known.stored.end() ? id : shown->second);
  }
  return std::nullopt;
}

// A signature's level type and cells (ContentSigns), the cells sorted.
std::pair<std::string_view, std::vector<std::string_view>> sign_cells(std::string_view sign) {
  std::vector<std::string_view> cells;
  std::size_t bar = sign.find('|');
  const std::string_view type = sign.substr(0, bar);
  while (bar != std::string_view::npos) {
    const std::size_t next = sign.find('|', bar + 1);
    cells.push_back(sign.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1));
    bar = next;
  }
  std::sort(cells.begin(), cells.end());
  return {type, std::move(cells)};
}

// The signatures of ContentSigns, each worked out once.
class KnownSigns {
public:
  explicit KnownSigns(const ContentSigns* signs) : signs_(signs) {}
  const std::optional<std::string>& level(std::size_t i) {
    auto it = levels_.find(i);
    if (it == levels_.end()) it = levels_.emplace(i, signs_ ? signs_->of_level(i) : std::nullopt).first;
    return it->second;
  }
  const std::optional<std::string>& row(const std::string& id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) it = rows_.emplace(id, signs_ ? signs_->of_row(id) : std::nullopt).first;
    return it->second;
  }
  bool known() const { return signs_ != nullptr; }

private:
  const ContentSigns* signs_;
  std::unordered_map<std::size_t, std::optional<std::string>> levels_;
  std::unordered_map<std::string, std::optional<std::string>> rows_;
};

// Which levels of the text and which stored levels' rows may be one level
// (their signatures related), asked of the levels and bases given over all
// of them at once (never of what the levels walked before left), each
// answer worked out on its first question: a pairing by content stands only
// where each side is the other's only such one.
class Relations {
public:
  Relations(KnownSigns& signs, const std::vector<std::string>& bases, const std::vector<std::size_t>& levels)
      : signs_(signs), base_ids_(bases.begin(), bases.end()), level_ids_(levels) {}

  bool related(std::size_t level, const std::string& base) {
    const Cells* a = level_cells(level);
    const Cells* b = row_cells(base);
    return a && b && related(*a, *b);
  }
  // The bases whose rows the level's text may be, in id order.
  const std::vector<std::string>& of_level(std::size_t level) {
    auto [it, fresh] = of_level_.try_emplace(level);
    if (!fresh) return it->second;
    const Cells* a = level_cells(level);
    if (!a) return it->second;
    if (!bases_by_cell_) {
      bases_by_cell_.emplace();
      for (const auto& id : base_ids_)
        if (const Cells* c = row_cells(id))
          for (const auto cell : c->cells) (*bases_by_cell_)[cell].insert(id);
    }
    std::set<std::string> candidates;
    for (const auto cell : a->cells)
      if (const auto b = bases_by_cell_->find(cell); b != bases_by_cell_->end())
        candidates.insert(b->second.begin(), b->second.end());
    for (const auto& id : candidates)
      if (related(*a, *row_cells(id))) it->second.push_back(id);
    return it->second;
  }
  // The levels whose text the base's row may be, in text order.
  const std::vector<std::size_t>& of_base(const std::string& base) {
    auto [it, fresh] = of_base_.try_emplace(base);
    if (!fresh) return it->second;
    const Cells* b = base_ids_.count(base) ? row_cells(base) : nullptr;
    if (!b) return it->second;
    if (!levels_by_cell_) {
      levels_by_cell_.emplace();
      for (const std::size_t i : level_ids_)
        if (const Cells* c = level_cells(i))
          for (const auto cell : c->cells) (*levels_by_cell_)[cell].insert(i);
    }
    std::set<std::size_t> candidates;
    for (const auto cell : b->cells)
      if (const auto l = levels_by_cell_->find(cell); l != levels_by_cell_->end())
        candidates.insert(l->second.begin(), l->second.end());
    for (const std::size_t i : candidates)
      if (related(*level_cells(i), *b)) it->second.push_back(i);
    return it->second;
  }
  // Whether the level holds what one base's row alone holds, and that row
  // what no other level holds: `base`, or (`other`) a base other than it.
  bool only_each_other(std::size_t level, const std::string& base) {
    const auto& of = of_level(level);
    if (of.size() != 1 || of.front() != base) return false;
    const auto& back = of_base(base);
    return back.size() == 1 && back.front() == level;
  }
  // Whether the level is not `base`'s by its name or place: it holds what
  // another base's row alone holds, and that row what no other level holds
  // (it passed its name on, renames along a chain), and not what `base`'s
  // row holds.
  bool passed_on(std::size_t level, const std::string& base) {
    if (related(level, base)) return false;
    const auto& of = of_level(level);
    return of.size() == 1 && of.front() != base && only_each_other(level, of.front());
  }

private:
  struct Cells {
    std::string_view type;
    std::vector<std::string_view> cells;  // sorted
  };
  static bool related(const Cells& a, const Cells& b) {
    return a.type == b.type && (std::includes(a.cells.begin(), a.cells.end(), b.cells.begin(), b.cells.end()) ||
                                std::includes(b.cells.begin(), b.cells.end(), a.cells.begin(), a.cells.end()));
  }
  static std::optional<Cells> cells_of(const std::optional<std::string>& sign) {
    if (!sign) return std::nullopt;
    auto [type, cells] = sign_cells(*sign);
    return Cells{type, std::move(cells)};
  }
  const Cells* level_cells(std::size_t i) {
    auto it = levels_.find(i);
    if (it == levels_.end()) it = levels_.emplace(i, cells_of(signs_.level(i))).first;
    return it->second ? &*it->second : nullptr;
  }
  const Cells* row_cells(const std::string& id) {
    auto it = rows_.find(id);
    if (it == rows_.end()) it = rows_.emplace(id, cells_of(signs_.row(id))).first;
    return it->second ? &*it->second : nullptr;
  }
  KnownSigns& signs_;
  std::set<std::string> base_ids_;
  std::vector<std::size_t> level_ids_;
  std::unordered_map<std::size_t, std::optional<Cells>> levels_;
  std::unordered_map<std::string, std::optional<Cells>> rows_;
  std::optional<std::unordered_map<std::string_view, std::set<std::string>>> bases_by_cell_;
  std::optional<std::unordered_map<std::string_view, std::set<std::size_t>>> levels_by_cell_;
  std::unordered_map<std::size_t, std::vector<std::string>> of_level_;
  std::unordered_map<std::string, std::vector<std::size_t>> of_base_;
};

// The bases that do not know where their text stood (an older version's,
// or written by a save whose text did not compile), placed by the last
// record: its levels in their order, by id where a name was one level's, are
// aligned with the levels of the text that may be them (those of masters
// the last compile or save knew). Levels already placed, and levels left of
// a name the text and those bases hold once each, anchor the two orders;
// between two anchors, a level and a base of one name pair up, then the
// rest in order where as many levels as bases are left (of the levels of
// masters none of whose levels anchored, where more levels are left). A
// level does not pair with a base by its name where what it holds is not
// what that base's row holds and is what one other base's row alone holds
// (names passed along a chain of renames).
void place_by_record(const std::vector<std::string>& names, const std::vector<LevelSource>& sources,
                     const KnownLevels& known, std::unordered_set<std::string>& unsourced,
                     std::vector<std::optional<std::string>>& ids, std::vector<bool>& matched,
                     KnownSigns& signs) {
  const std::size_t n = ids.size();
  const auto& order = known.order;
  if (order.empty() || unsourced.empty()) return;
  std::unordered_map<std::string, int> in_record;
  for (const auto& name : order) ++in_record[name];
  std::vector<std::string> old_ids(order.size());
  std::unordered_map<std::string, std::size_t> old_at;  // id → its place in the record
  std::unordered_map<std::string, std::size_t> open_at;  // name → the place of an unsourced base's level
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (in_record[order[p]] != 1) continue;
    const auto id = known.recorded.find(order[p]);
    if (id == known.recorded.end()) continue;
    old_ids[p] = id->second;
    old_at.emplace(id->second, p);
    if (unsourced.count(id->second)) open_at.emplace(order[p], p);
  }
  auto eligible = [&](std::size_t i) {
    return !ids[i] && (!known.files || sources.size() != n || sources[i].file.empty() ||
                       known.files->count(sources[i].file) > 0);
  };
  auto open = [&](std::size_t p) { return !old_ids[p].empty() && unsourced.count(old_ids[p]) > 0; };
  auto take = [&](std::size_t i, std::size_t p) {
    ids[i] = old_ids[p];
    matched[i] = true;
    unsourced.erase(old_ids[p]);
  };
  std::unordered_map<std::string, int> left;
  for (std::size_t i = 0; i < n; ++i)
    if (eligible(i)) ++left[names[i]];
  // What the levels and the bases that may pair here hold, asked of all of
  // them at once.
  std::vector<std::string> open_ids;
  for (std::size_t p = 0; p < order.size(); ++p)
    if (open(p)) open_ids.push_back(old_ids[p]);
  std::vector<std::size_t> eligible_levels;
  for (std::size_t i = 0; i < n; ++i)
    if (eligible(i)) eligible_levels.push_back(i);
  Relations relations(signs, open_ids, eligible_levels);
  // A base whose row alone holds what one level of a name the record does
  // not know (renamed by hand) holds, and no other level: that level's
  // claim, by what it holds, on the base.
  std::unordered_map<std::string, std::size_t> claimed;  // base → level
  if (signs.known())
    for (const std::size_t j : eligible_levels) {
      if (in_record.count(names[j])) continue;
      const auto& of = relations.of_level(j);
      if (of.size() == 1 && relations.only_each_other(j, of.front())) claimed.emplace(of.front(), j);
    }
  // Whether level i is not the level of place p by its name: it holds what
  // another base's row alone holds (it passed its name on), or a level
  // renamed by hand holds what p's row holds and i does not.
  auto passed_on = [&](std::size_t i, std::size_t p) {
    if (!signs.known() || !signs.row(old_ids[p])) return false;
    if (signs.level(i) && relations.passed_on(i, old_ids[p])) return true;
    const auto by = claimed.find(old_ids[p]);
    return by != claimed.end() && by->second != i && !relations.related(i, old_ids[p]);
  };
  std::vector<std::pair<std::size_t, std::size_t>> anchors;  // level, place in the record
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i]) {
      if (const auto p = old_at.find(*ids[i]); p != old_at.end()) anchors.emplace_back(i, p->second);
    } else if (eligible(i) && left[names[i]] == 1) {
      if (const auto p = open_at.find(names[i]); p != open_at.end() && !passed_on(i, p->second))
        anchors.emplace_back(i, p->second);
    }
  }
  // The longest run of anchors in the same order on both sides.
  std::vector<std::size_t> tails, parent(anchors.size(), SIZE_MAX);
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    const auto pos = std::lower_bound(tails.begin(), tails.end(), anchors[a].second,
                                      [&](std::size_t t, std::size_t p) { return anchors[t].second < p; }) -
                     tails.begin();
    if (pos > 0) parent[a] = tails[static_cast<std::size_t>(pos) - 1];
    if (static_cast<std::size_t>(pos) == tails.size()) tails.push_back(a);
    else tails[static_cast<std::size_t>(pos)] = a;
  }
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  for (std::size_t a = tails.empty() ? SIZE_MAX : tails.back(); a != SIZE_MAX; a = parent[a]) kept.push_back(anchors[a]);
  std::reverse(kept.begin(), kept.end());
  // A level and a base of a name each side holds once pair up, whatever
  // their order (masters renamed sort elsewhere); the longest run of them in
  // the same order on both sides bounds the stretches that pair by place.
  for (const auto& [i, p] : anchors)
    if (!ids[i]) take(i, p);
  std::unordered_set<std::string> anchored_files;  // masters holding an anchor
  for (const auto& [i, p] : kept)
    if (sources.size() == n) anchored_files.insert(sources[i].file);
  // Between two anchors (and before the first, after the last).
  std::size_t from_i = 0, from_p = 0;
  kept.emplace_back(n, order.size());
  for (const auto& [to_i, to_p] : kept) {
    std::unordered_map<std::string, std::vector<std::size_t>> by_name;  // name → open places, last first
    for (std::size_t p = to_p; p > from_p; --p)
      if (open(p - 1)) by_name[order[p - 1]].push_back(p - 1);
    std::vector<std::size_t> levels_left;
    for (std::size_t i = from_i; i < to_i; ++i) {
      if (!eligible(i)) continue;
      auto same = by_name.find(names[i]);
      while (same != by_name.end() && !same->second.empty() && !open(same->second.back())) same->second.pop_back();
      if (same != by_name.end() && !same->second.empty() && !passed_on(i, same->second.back())) {
        take(i, same->second.back());
        same->second.pop_back();
      } else {
        levels_left.push_back(i);
      }
    }
    std::vector<std::size_t> places_left;
    for (std::size_t p = from_p; p < to_p; ++p)
      if (open(p)) places_left.push_back(p);
    // Where more levels are left than bases, those of masters none of
    // whose levels anchored (a master whose levels all changed) are the
    // ones that may be them.
    if (places_left.size() < levels_left.size() && sources.size() == n)
      std::erase_if(levels_left, [&](std::size_t i) { return anchored_files.count(sources[i].file) > 0; });
    if (places_left.size() == levels_left.size())
      for (std::size_t k = 0; k < levels_left.size(); ++k) take(levels_left[k], places_left[k]);
    from_i = to_i + 1;
    from_p = to_p + 1;
  }
  // A name the record held more than once kept no id there: the levels left
  // of that name and the bases left whose rows are of it pair up in their
  // order (the text's, the database's) where there are as many of each.
  std::unordered_map<std::string, std::vector<std::size_t>> levels_of;
  for (std::size_t i = 0; i < n; ++i)
    if (eligible(i) && in_record[names[i]] > 1) levels_of[names[i]].push_back(i);
  std::unordered_map<std::string, std::vector<std::string>> bases_of;
  for (const auto& id : unsourced)
    if (const auto row = known.stored.find(id); row != known.stored.end() && levels_of.count(row->second))
      bases_of[row->second].push_back(id);
  auto place_of = [&](const std::string& id) {
    const auto at = known.stored_at.find(id);
    return at == known.stored_at.end() ? SIZE_MAX : at->second;
  };
  for (auto& [name, ids_of] : bases_of) {
    const auto& lv = levels_of[name];
    if (ids_of.size() != lv.size()) continue;
    std::sort(ids_of.begin(), ids_of.end(), [&](const std::string& a, const std::string& b) {
      return std::pair(place_of(a), a) < std::pair(place_of(b), b);
    });
    for (std::size_t k = 0; k < lv.size(); ++k) {
      ids[lv[k]] = ids_of[k];
      matched[lv[k]] = true;
      unsourced.erase(ids_of[k]);
    }
  }
}

}  // namespace

namespace {

std::string sign_of(std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> cells, std::string_view type) {
  std::sort(cells.begin(), cells.end());
  std::string out(type);
  for (const auto& [kind, x, y] : cells) out += fmt::format("|{}@{},{}", kind, x, y);
  return out;
}

// The bases left that do not know where their text stood, placed by what
// their rows hold: a row and a level of the text left whose signatures are
// equal, and no other's; then a row and a level left whose cells are among
// the other's (the editor added or removed objects since), each the other's
// only such one.
void place_by_rows(KnownSigns& signs, std::unordered_set<std::string>& unsourced, const std::vector<std::size_t>& free,
                   std::vector<std::optional<std::string>>& ids, std::vector<bool>& matched) {
  std::vector<std::string> left(unsourced.begin(), unsourced.end());
  std::sort(left.begin(), left.end());
  std::unordered_map<std::string, std::vector<std::string>> rows;  // signature → bases
  for (const auto& id : left)
    if (const auto& sign = signs.row(id)) rows[*sign].push_back(id);
  if (rows.empty()) return;
  // Over every level of the text without an id of its own, placed or not.
  std::unordered_map<std::string, std::vector<std::size_t>> levels;  // signature → levels
  for (const std::size_t i : free)
    if (const auto& sign = signs.level(i); sign && rows.count(*sign)) levels[*sign].push_back(i);
  auto take = [&](std::size_t i, const std::string& id) {
    if (ids[i] || !unsourced.count(id)) return;
    ids[i] = id;
    matched[i] = true;
    unsourced.erase(id);
  };
  for (const auto& [sign, at] : levels) {
    const auto& of = rows.at(sign);
    if (at.size() == 1 && of.size() == 1) take(at.front(), of.front());
  }
  // Then a row and a level whose cells are among the other's (objects added
  // or removed in the editor since), each the other's only such one.
  Relations relations(signs, left, free);
  for (const std::size_t i : free) {
    if (ids[i]) continue;
    const auto& of = relations.of_level(i);
    if (of.size() == 1 && relations.only_each_other(i, of.front())) take(i, of.front());
  }
}

}  // namespace

std::optional<std::string> content_sign(const LevelSpec& level) {
  // A component's parts are told apart only in the row.
  if (!level.assets.empty()) return std::nullopt;
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> cells;
  auto add = [&](std::string_view element, std::uint32_t x, std::uint32_t y) { cells.emplace_back(element_kind(element), x, y); };
  if (level.layers.empty()) {
    for (const auto& c : level.cells) add(c.element, c.x, c.y);
    for (const auto& e : level.events.set) add(e.element, e.x, e.y);
  } else {
    for (const auto& o : level.objects) add(o.element, o.x, o.y);
  }
  if (cells.empty()) return std::nullopt;  // nothing to tell it by
  return sign_of(std::move(cells), level.level_type);
}

std::optional<std::string> content_sign(store::Pool& db, const std::string& level_id,
                                        const std::map<std::string, std::string>& kinds) {
  const auto row = store::get_canvas(db, level_id);
  if (!row) return std::nullopt;
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> cells;
  for (const auto& i : store::list_instances(db, level_id)) {
    if (i.canvas_id != level_id) continue;
    const auto kind = kinds.find(i.element_id);
    if (kind == kinds.end()) return std::nullopt;
    cells.emplace_back(kind->second, i.pos_x, i.pos_y);
  }
  if (cells.empty()) return std::nullopt;
  return sign_of(std::move(cells), row->level_type);
}

namespace {

// A level's own id that is another level's: the level of the text that is
// that id's is the one the levels' placement gives it were the id not
// written. Where that is another level, one without an id of its own (its
// block in any master, its name where it stood, or its place), the id would
// take that level's row: the compile (and a dry run alike) is refused,
// naming both. The level writing the id is that id's level itself where its
// own name or block reads so, or where the placement gives the id to it; an
// id the placement gives no other level is the writer's.
std::optional<std::string> claimed_by_placement(const std::vector<std::optional<std::string>>& explicit_ids,
                                                const std::vector<std::string>& names,
                                                const std::vector<LevelSource>& sources, const LevelBases& bases,
                                                const KnownLevels& known, const std::set<std::string>& avoid,
                                                const ContentSigns* signs) {
  const std::size_t n = explicit_ids.size();
  if (names.size() != n) return std::nullopt;
  std::unordered_map<std::string, std::string> recorded_name;  // id → the name the record gave it
  for (const auto& [name, id] : known.recorded) recorded_name.emplace(id, name);
  auto is_named = [&](const std::string& id, const std::string& name) {
    const auto stored = known.stored.find(id);
    const auto recorded = recorded_name.find(id);
    return (stored != known.stored.end() && stored->second == name) ||
           (recorded != recorded_name.end() && recorded->second == name);
  };
  // Whether the level giving the id reads as that id's level: by its name,
  // or by its block where the id's base knows where its text stood.
  auto reads_as = [&](std::size_t e, const std::string& id) {
    const LevelSource* was = bases.source(id);
    if (!was || was->file.empty() || sources.size() != n) return is_named(id, names[e]);
    return sources[e].name == was->name ||
           (bases.named_digest(id) ? sources[e].named_digest : sources[e].digest) == was->digest;
  };
  std::vector<std::optional<std::string>> without = explicit_ids;
  std::vector<std::size_t> writers;
  for (std::size_t e = 0; e < n; ++e) {
    if (!explicit_ids[e]) continue;
    const std::string& id = *explicit_ids[e];
    if (!known.stored.count(id) && !bases.has(id) && !recorded_name.count(id)) continue;
    if (reads_as(e, id)) continue;
    writers.push_back(e);
    without[e] = std::nullopt;
  }
  if (writers.empty()) return std::nullopt;
  std::vector<bool> matched, named_only;
  const std::vector<std::string> placed =
      decide_level_ids(without, names, sources, bases, known, avoid, &matched, nullptr, signs, &named_only);
  // Masters by name, the letter case of the ".md" ending apart.
  auto same_master = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.size() < 3) return a == b;
    return a.substr(0, a.size() - 3) == b.substr(0, b.size() - 3) &&
           text::ascii_lower(a.substr(a.size() - 3)) == text::ascii_lower(b.substr(b.size() - 3));
  };
  auto known_master = [&](const std::string& file) {
    return known.files && std::any_of(known.files->begin(), known.files->end(),
                                      [&](const std::string& f) { return same_master(f, file); });
  };
  // Whether the level writing the id stands in the master the id's level
  // stood in (where its base says, else a master the last compile knew
  // where the other level's is not).
  auto stands_where_it_stood = [&](std::size_t e, const std::string& id, std::size_t j) {
    if (sources.size() != n || sources[e].file.empty()) return false;
    if (const LevelSource* was = bases.source(id); was && !was->file.empty())
      return same_master(was->file, sources[e].file);
    return known_master(sources[e].file) && !known_master(sources[j].file);
  };
  std::unordered_map<std::string, std::size_t> holder;  // id → the level without an id of its own placed on it
  for (std::size_t i = 0; i < n && i < placed.size(); ++i)
    if (!explicit_ids[i]) holder.emplace(placed[i], i);
  for (const std::size_t e : writers) {
    const std::string& id = *explicit_ids[e];
    const auto h = holder.find(id);
    if (h == holder.end()) continue;
    const std::size_t j = h->second;
    // The other level stands on the id by the placement, or by its name;
    // by its name alone (in another master), not against a level writing
    // the id in the master that id's level stood in (the level itself, its
    // heading renamed, while a new level took over its old name).
    const bool placed_on = j < matched.size() && matched[j];
    if (!placed_on && !is_named(id, names[j])) continue;
    if ((!placed_on || named_only[j]) && stands_where_it_stood(e, id, j)) continue;
    const std::string file = sources.size() == n ? sources[j].file : std::string();
    return fmt::format("关卡 id 冲突：第 {} 关「{}」写的 id `{}` 是第 {} 关「{}」（{}没写 id）的，"
                       "两关不能是同一个 id（改掉或删掉「{}」写的 id 再编译）",
                       e + 1, names[e], id, j + 1, names[j], file.empty() ? "" : fmt::format("「{}」里，", file),
                       names[e]);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> decide_level_ids(const std::vector<std::optional<std::string>>& explicit_ids,
                                          const std::vector<std::string>& names,
                                          const std::vector<LevelSource>& sources, const LevelBases& bases,
                                          const KnownLevels& known, const std::set<std::string>& avoid,
                                          std::vector<bool>* matched_out, std::string* refusal,
                                          const ContentSigns* signs, std::vector<bool>* named_out) {
  const std::size_t n = explicit_ids.size();
  if (refusal) {
    if (auto why = editor_id_claimed(explicit_ids, names, known)) *refusal = std::move(*why);
    else if (auto placed = claimed_by_placement(explicit_ids, names, sources, bases, known, avoid, signs))
      *refusal = std::move(*placed);
  }
  std::vector<std::optional<std::string>> ids = explicit_ids;
  std::vector<bool> matched(n, false);
  std::vector<bool> named_only(n, false);  // matched by the name alone, in another master
  std::unordered_set<std::string> given;
  for (const auto& id : explicit_ids)
    if (id) given.insert(*id);
  // The bases that know where their text stood, but those a level's own id
  // claims.
  std::vector<Matching::Base> sourced_bases;
  std::unordered_set<std::string> sourced;  // the ids of all such bases
  const std::vector<std::string> all = bases.ids();
  for (const auto& id : all)
    if (const LevelSource* where = bases.source(id)) {
      sourced.insert(id);
      if (!given.count(id)) sourced_bases.push_back({id, where, bases.named_digest(id), false});
    }
  const bool by_base = !sourced_bases.empty() && sources.size() == n && names.size() == n;
  KnownSigns known_signs(signs);
  if (by_base) {
    Matching m(sources, ids, matched, std::move(sourced_bases));
    using Keys = std::vector<Key>;
    const auto& s = sources;
    auto in_master = [](const LevelSource& w, std::initializer_list<std::string_view> rest) -> std::optional<Key> {
      if (w.file.empty()) return std::nullopt;
      Key k = key_of({w.file});
      k += key_of(rest);
      return k;
    };
    auto push = [](Keys& keys, const std::optional<Key>& k) {
      if (k) keys.push_back(*k);
    };
    auto any = [](const Matching::Base&) { return true; };
    // Of the levels left, the masters and names they stand at, and their names.
    std::unordered_set<Key> left_at;
    std::unordered_map<std::string, int> left_names;
    auto count_left = [&] {
      left_at.clear();
      left_names.clear();
      for (std::size_t i = 0; i < n; ++i)
        if (!ids[i]) {
          if (!s[i].file.empty()) left_at.insert(key_of({s[i].file, names[i]}));
          ++left_names[names[i]];
        }
    };
    // A base whose master still holds a level of its name left is that
    // level's to take by its name, not another's by its block.
    auto not_held = [&](const Matching::Base& b) { return !left_at.count(key_of({b.where->file, b.where->name})); };
    // A base whose name a level left holds is not another's by its place.
    auto name_free = [&](const Matching::Base& b) { return !left_names.count(b.where->name); };
    // The bases of an earlier version, which cannot tell a level's block
    // from its name, and the levels without an id of their own: which may
    // be one level by what their rows and texts hold.
    std::vector<std::string> older_ids;
    for (const auto& b : m.bases())
      if (b.named_digest) older_ids.push_back(b.id);
    std::vector<std::size_t> free_levels;
    for (std::size_t i = 0; i < n; ++i)
      if (!ids[i]) free_levels.push_back(i);
    Relations older(known_signs, older_ids, free_levels);
    // A level standing in its base's master under its base's name keeps that
    // base where no other level of the text claims it: by its name (in any
    // master), by the base's block, or, for a base of an earlier version,
    // by holding what its row holds where the level itself does not (a
    // chain of renames within the master); and where the level holds no
    // other base's block. Decided over the whole text at once, before any
    // rule looks at content or places.
    {
      std::unordered_map<std::string, int> named;  // name → levels of the text
      std::unordered_map<Key, int> blocks;          // block (or name and block) → levels of the text
      std::unordered_map<Key, std::vector<std::size_t>> standing;  // master and name → levels without an id
      for (std::size_t i = 0; i < n; ++i) {
        ++named[names[i]];
        ++blocks[key_of({"b", s[i].digest})];
        ++blocks[key_of({"s", s[i].named_digest})];
        if (!ids[i] && !s[i].file.empty()) standing[key_of({s[i].file, names[i]})].push_back(i);
      }
      std::unordered_map<Key, int> bases_at;      // master and name → bases
      std::unordered_map<Key, int> base_blocks;   // block (or name and block) → bases
      for (const auto& b : m.bases()) {
        ++bases_at[key_of({b.where->file, b.where->name})];
        ++base_blocks[key_of({b.named_digest ? "s" : "b", b.where->digest})];
      }
      // A level of a name no base in its master had (renamed by hand) that
      // holds what one base's row alone holds, and that row what no other
      // level holds, claims that base (of an earlier version) by it.
      std::unordered_map<std::string, std::size_t> claimed_by_content;  // base → level
      if (known_signs.known() && std::any_of(m.bases().begin(), m.bases().end(),
                                             [](const Matching::Base& b) { return b.named_digest; }))
        for (std::size_t j = 0; j < n; ++j) {
          if (ids[j] || s[j].file.empty() || bases_at.count(key_of({s[j].file, names[j]}))) continue;
          const auto& of = older.of_level(j);
          if (of.size() == 1 && older.only_each_other(j, of.front())) claimed_by_content.emplace(of.front(), j);
        }
      m.pair_each([&](const Matching::Base& b) -> std::optional<std::size_t> {
        const Key at = key_of({b.where->file, b.where->name});
        const auto level = standing.find(at);
        if (level == standing.end() || level->second.size() != 1 || bases_at[at] != 1 || named[b.where->name] != 1)
          return std::nullopt;
        const std::size_t i = level->second.front();
        const std::string& own = b.named_digest ? s[i].named_digest : s[i].digest;
        if (blocks[key_of({b.named_digest ? "s" : "b", b.where->digest})] - (own == b.where->digest ? 1 : 0) > 0)
          return std::nullopt;
        // Nor where the level holds another base's block: it stands on that
        // one (two headings swapped, renames along a chain).
        for (const char* form : {"b", "s"}) {
          const std::string& block = *form == 'b' ? s[i].digest : s[i].named_digest;
          const bool ours = (*form == 's') == b.named_digest && block == b.where->digest;
          if (const auto other = base_blocks.find(key_of({form, block}));
              other != base_blocks.end() && other->second - (ours ? 1 : 0) > 0)
            return std::nullopt;
        }
        if (b.named_digest && own != b.where->digest && !older.related(i, b.id))
          if (const auto by = claimed_by_content.find(b.id);
              by != claimed_by_content.end() && by->second != i && s[by->second].file == b.where->file)
            return std::nullopt;
        return i;
      });
    }
    // The same master and block (with the same name first).
    m.tier([&](std::size_t i, Keys& k) {
             push(k, in_master(s[i], {"b", s[i].digest, names[i]}));
             push(k, in_master(s[i], {"s", s[i].named_digest}));
           },
           [&](const Matching::Base& b) {
             return b.named_digest ? in_master(*b.where, {"s", b.where->digest})
                                   : in_master(*b.where, {"b", b.where->digest, b.where->name});
           },
           any);
    m.tier([&](std::size_t i, Keys& k) { push(k, in_master(s[i], {"b", s[i].digest})); },
           [&](const Matching::Base& b) {
             return b.named_digest ? std::nullopt : in_master(*b.where, {"b", b.where->digest});
           },
           any);
    // The same block in another master (with the same name first): moved,
    // or the master renamed; a copy's original stands in its own master and
    // took its base above.
    count_left();
    m.tier([&](std::size_t i, Keys& k) {
             k.push_back(key_of({"b", s[i].digest, names[i]}));
             k.push_back(key_of({"s", s[i].named_digest}));
           },
           [&](const Matching::Base& b) -> std::optional<Key> {
             return b.named_digest ? key_of({"s", b.where->digest}) : key_of({"b", b.where->digest, b.where->name});
           },
           not_held);
    count_left();
    m.tier([&](std::size_t i, Keys& k) { k.push_back(key_of({"b", s[i].digest})); },
           [&](const Matching::Base& b) -> std::optional<Key> {
             if (b.named_digest) return std::nullopt;
             return key_of({"b", b.where->digest});
           },
           not_held);
    // A base of an earlier version, which cannot tell a level's block from
    // its name, is not taken by its name or place by a level whose objects are not
    // its row's and are one other such base's row's alone.
    auto by_content = [&](std::size_t i, const Matching::Base& b) {
      if (!b.named_digest || !known_signs.known() || !known_signs.level(i) || !known_signs.row(b.id)) return true;
      return !older.passed_on(i, b.id);
    };
    // The same master and name: its content edited by hand.
    m.tier([&](std::size_t i, Keys& k) { push(k, in_master(s[i], {"n", names[i]})); },
           [&](const Matching::Base& b) { return in_master(*b.where, {"n", b.where->name}); }, any, by_content);
    // The same place in the same master (its heading renamed and its block
    // edited), where no level left holds the base's name; then the same name
    // in another master, where the levels left and the bases left hold it
    // once each; then the place again, for the bases those left.
    auto by_place = [&] {
      count_left();
      m.tier([&](std::size_t i, Keys& k) { push(k, in_master(s[i], {"p", std::to_string(s[i].at)})); },
             [&](const Matching::Base& b) { return in_master(*b.where, {"p", std::to_string(b.where->at)}); },
             name_free, by_content);
    };
    by_place();
    {
      count_left();
      const std::vector<bool> before = matched;
      std::unordered_map<std::string, int> base_names;
      for (const auto& b : m.bases())
        if (!b.taken) ++base_names[b.where->name];
      m.tier(
          [&](std::size_t i, Keys& k) {
            if (left_names[names[i]] == 1) k.push_back(key_of({"n", names[i]}));
          },
          [&](const Matching::Base& b) -> std::optional<Key> {
            if (base_names[b.where->name] != 1) return std::nullopt;
            return key_of({"n", b.where->name});
          },
          any, by_content);
      for (std::size_t i = 0; i < n; ++i)
        if (matched[i] && !before[i]) named_only[i] = true;
    }
    by_place();
    // Bases of an earlier version left, placed by what their rows hold.
    std::unordered_set<std::string> older_left;
    for (const auto& b : m.bases())
      if (!b.taken && b.named_digest) older_left.insert(b.id);
    if (signs && !older_left.empty()) place_by_rows(known_signs, older_left, free_levels, ids, matched);
  }
  std::unordered_set<std::string> used = given;
  for (const auto& id : ids)
    if (id) used.insert(*id);
  // The bases that do not know where their text stood, placed by the last
  // record.
  std::unordered_set<std::string> unsourced;
  for (const auto& id : all)
    if (!sourced.count(id) && !used.count(id)) unsourced.insert(id);
  place_by_record(names, sources, known, unsourced, ids, matched, known_signs);
  if (signs && !unsourced.empty()) {
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < n; ++i)
      if (!explicit_ids[i]) free.push_back(i);
    place_by_rows(known_signs, unsourced, free, ids, matched);
  }
  for (const auto& id : ids)
    if (id) used.insert(*id);
  // The ids no level matched to none may take: those of a stored level, a
  // base or another level of the text.
  std::set<std::string> taken(used.begin(), used.end());
  taken.insert(avoid.begin(), avoid.end());
  taken.insert(all.begin(), all.end());
  for (const auto& [id, name] : known.stored) taken.insert(id);
  std::size_t next = n;
  auto fresh = [&](std::size_t i) {
    std::string id = fmt::format("lv_c{}", i);
    if (taken.count(id)) {
      do id = fmt::format("lv_c{}", next++);
      while (taken.count(id));
    }
    taken.insert(id);
    return id;
  };
  std::vector<std::string> out;
  out.reserve(n);
  // Where no base says where the levels came from, or a base that does not
  // know where its text stood is left (an older version's database, or a
  // new project's first level), the level-id rule decides for the levels
  // left, knowing none of the levels matched or whose base knows where they
  // stood (those are gone from the text). Where the bases are known, it
  // gives a level a stored level's or a base's id only by its name.
  if (!by_base || !unsourced.empty()) {
    KnownLevels rest = known;
    auto gone = [&](const std::string& id) { return used.count(id) > 0 || sourced.count(id) > 0; };
    std::erase_if(rest.stored, [&](const auto& e) { return gone(e.first); });
    std::erase_if(rest.recorded, [&](const auto& e) { return gone(e.second); });
    std::set<std::string> also = avoid;
    also.insert(sourced.begin(), sourced.end());
    out = level_ids(ids, names, rest, also);
    if (bases.known()) {
      for (const auto& id : out) taken.insert(id);
      for (std::size_t i = 0; i < n; ++i) {
        if (ids[i]) continue;
        const auto stored = rest.stored.find(out[i]);
        const auto recorded = rest.recorded.find(names[i]);
        const bool by_name = (stored != rest.stored.end() && stored->second == names[i]) ||
                             (recorded != rest.recorded.end() && recorded->second == out[i]);
        const bool owned = known.stored.count(out[i]) || bases.has(out[i]);
        if (owned && !by_name) out[i] = fresh(i);
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) out.push_back(ids[i] ? *ids[i] : fresh(i));
  }
  if (matched_out) *matched_out = std::move(matched);
  if (named_out) *named_out = std::move(named_only);
  return out;
}

std::map<std::string, std::string> ids_written_anew(const std::vector<std::optional<std::string>>& explicit_ids,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<LevelSource>& sources, const LevelBases& bases,
                                                    const KnownLevels& known, const std::set<std::string>& avoid,
                                                    const ContentSigns* signs) {
  std::map<std::string, std::string> out;
  std::set<std::string> recorded;
  for (const auto& [name, id] : known.recorded) recorded.insert(id);
  std::vector<std::optional<std::string>> without = explicit_ids;
  bool any = false;
  for (auto& id : without)
    if (id && !known.stored.count(*id) && !bases.has(*id) && !recorded.count(*id)) {
      id.reset();
      any = true;
    }
  if (!any) return out;
  std::vector<bool> matched;
  const std::vector<std::string> placed =
      decide_level_ids(without, names, sources, bases, known, avoid, &matched, nullptr, signs);
  for (std::size_t i = 0; i < explicit_ids.size() && i < placed.size(); ++i)
    if (explicit_ids[i] && !without[i] && matched[i]) out.emplace(placed[i], *explicit_ids[i]);
  return out;
}

bool text_reordered(const std::vector<std::string>& ids, const std::vector<LevelSource>& sources,
                    const LevelBases& bases) {
  const LevelSource* last = nullptr;
  for (std::size_t i = 0; i < ids.size() && i < sources.size(); ++i) {
    const LevelSource* was = bases.source(ids[i]);
    if (!was) continue;
    if (last && std::tie(was->file, was->at) < std::tie(last->file, last->at)) return true;
    last = was;
  }
  return false;
}

// ---- Levels and exits of one name ----

namespace {

constexpr const char* kSlots[] = {"end", "win", "lose"};

std::optional<ExitCfg>& exit_at(LevelSpec& level, int slot) {
  return slot == 0 ? level.exits.end : slot == 1 ? level.exits.win : level.exits.lose;
}

const std::optional<std::string>& stored_exit(const store::Canvas& row, int slot) {
  return slot == 0 ? row.next_level_id : slot == 1 ? row.on_win_level_id : row.on_lose_level_id;
}

}  // namespace

LevelsOfOneName::LevelsOfOneName(std::vector<LevelSpec>& levels, const std::vector<std::string>& ids,
                                 const std::vector<store::Canvas>& rows) {
  for (const auto& r : rows) stored_.insert(r.id);
  std::map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (levels[i].level_type != "TRANSITION") by_name[levels[i].name].push_back(i);
  for (auto& [name, at] : by_name)
    if (at.size() > 1) shared_.emplace(name, std::move(at));
  if (shared_.empty()) return;
  std::map<std::string, const store::Canvas*> row_of;
  for (const auto& r : rows) row_of.emplace(r.id, &r);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i].level_type == "TRANSITION") continue;
    for (int slot = 0; slot < 3; ++slot) {
      auto& exit = exit_at(levels[i], slot);
      if (!exit || !exit->to) continue;
      const auto shared = shared_.find(*exit->to);
      if (shared == shared_.end()) continue;
      Exit e{i, slot, *exit->to, {}};
      if (const auto row = row_of.find(ids[i]); row != row_of.end())
        e.led_to = stored_exit(*row->second, slot).value_or("");
      if (std::any_of(shared->second.begin(), shared->second.end(), [&](std::size_t k) { return ids[k] == e.led_to; }))
        exit->to = e.led_to;
      exits_.push_back(std::move(e));
    }
  }
}

void LevelsOfOneName::settle(std::vector<LevelSpec>& levels, std::vector<std::string>& ids, const LevelBases& bases,
                             CompileReport& report, const std::function<void()>& check,
                             const std::vector<bool>& decided) {
  auto is_decided = [&](std::size_t k) { return k < decided.size() && decided[k]; };
  // The levels without an id of their own that a name cannot place: those of
  // a shared name, and those that would take a new row. Each whose text is
  // not at the base of the id worked out keeps the level whose text at its
  // base is its own (a stored level, or one deleted in the editor), where no
  // level of the text already stands on it and it is the only such level of
  // that text and that the only such base. A level whose id another takes
  // so gets a new one.
  std::map<std::string, std::string> given_back;  // id worked out → the id kept
  std::set<std::size_t> open;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (levels[k].id || is_decided(k)) continue;
    const bool shared = shared_.count(levels[k].name) && levels[k].level_type != "TRANSITION";
    if (shared || (!bases.has(ids[k]) && !stored_.count(ids[k]))) open.insert(k);
  }
  std::map<std::size_t, std::uint64_t> fingerprint;
  for (const std::size_t k : open) {
    if (check) check();
    const std::uint64_t fp = level_fingerprint(levels[k]);
    if (bases.text_at_base(ids[k]) != std::optional<std::uint64_t>(fp)) fingerprint.emplace(k, fp);
  }
  if (!fingerprint.empty()) {
    std::set<std::string> standing;  // the ids levels stand on by their own text or id
    for (std::size_t k = 0; k < levels.size(); ++k)
      if (!fingerprint.count(k) && (levels[k].id || is_decided(k) || open.count(k))) standing.insert(ids[k]);
    std::multimap<std::uint64_t, std::string> at_base;  // text at the base → id
    for (const auto& id : bases.ids())
      if (const auto text = bases.text_at_base(id); text && !standing.count(id)) at_base.emplace(*text, id);
    // A level keeps the id whose base's text is its own only where it is the
    // only such level and that the only such base (over all of them at once).
    std::map<std::uint64_t, int> texts;  // fingerprint → such levels
    for (const auto& [k, fp] : fingerprint) ++texts[fp];
    std::map<std::size_t, std::string> kept;  // level → the id it keeps by its text
    std::set<std::string> claimed;
    for (const auto& [k, fp] : fingerprint)
      if (texts[fp] == 1 && at_base.count(fp) == 1) {
        const std::string& id = at_base.find(fp)->second;
        claimed.insert(id);
        kept.emplace(k, id);
      }
    // A level standing on an id another level keeps by its text moves to a
    // new one.
    std::set<std::string> used(ids.begin(), ids.end());
    used.insert(stored_.begin(), stored_.end());
    for (const auto& id : bases.ids()) used.insert(id);
    std::size_t next = levels.size();
    for (std::size_t k = 0; k < levels.size(); ++k) {
      std::string id = ids[k];
      if (const auto own = kept.find(k); own != kept.end()) id = own->second;
      else if (claimed.count(id) && !levels[k].id && !is_decided(k)) {
        do id = fmt::format("lv_c{}", next++);
        while (used.count(id));
        used.insert(id);
      }
      if (id != ids[k]) given_back.emplace(ids[k], id);
    }
    for (std::size_t k = 0; k < levels.size(); ++k)
      if (const auto moved = given_back.find(ids[k]); moved != given_back.end()) ids[k] = moved->second;
  }
  for (auto& level : levels)
    for (int slot = 0; slot < 3; ++slot)
      if (auto& exit = exit_at(level, slot); exit && exit->to)
        if (const auto back = given_back.find(*exit->to); back != given_back.end()) exit->to = back->second;
  for (const auto& e : exits_) {
    auto& exit = exit_at(levels[e.level], e.slot);
    if (!exit || !exit->to) continue;
    const auto& at = shared_.at(e.name);
    auto is = [&](const std::string& id) {
      return std::find_if(at.begin(), at.end(), [&](std::size_t k) { return ids[k] == id; });
    };
    // An exit that led to a level given back its id leads there again.
    if (is(e.led_to) != at.end()) exit->to = e.led_to;
    const auto to = is(*exit->to);
    if (to == at.end()) continue;
    std::string text =
        *exit->to == e.led_to
            ? fmt::format("关卡「{}」的 {} 出口写的是「{}」，正本里有 {} 关叫这个名字：它仍连到原来连的那一关（第 {} 关，{}）",
                          levels[e.level].name, kSlots[e.slot], e.name, at.size(), *to + 1, *exit->to)
            : fmt::format("关卡「{}」的 {} 出口写的是「{}」，正本里有 {} 关叫这个名字：连到了第 {} 关（{}）；"
                          "要连另一关，把 to 写成那一关的 id",
                          levels[e.level].name, kSlots[e.slot], e.name, at.size(), *to + 1, *exit->to);
    report.warnings.push_back(text);
    report.editor_notes.push_back(std::move(text));
  }
}

}  // namespace tavik::compile
