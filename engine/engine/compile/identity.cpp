#include "engine/engine/compile/identity.hpp"

#include "engine/engine/compile/model.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace tavik::compile {

KnownLevels known_levels(const std::vector<store::Canvas>& rows, const CompiledIndex& record,
                         const LevelBases& bases) {
  KnownLevels known;
  known.recorded = record.ids;
  // A stored level is known by the name its text gave it (a rename in the
  // editor not yet saved is not in the text), else by the name its heading
  // reads back.
  std::unordered_set<std::string> stored;
  for (const auto& r : rows) stored.insert(r.id);
  for (const auto& [name, id] : record.ids)
    if (stored.count(id)) known.stored.emplace(id, name);
  for (const auto& r : rows) known.stored.emplace(r.id, project::name_read_back(1, r.name));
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
    out.push_back(std::move(where));
  }
  return out;
}

std::vector<LevelSource> level_sources_of(std::string_view text, const std::string& file) {
  return level_sources(text, {MasterFile{file, 0}});
}

// ---- Which level of the database each level of the text is ----

std::vector<std::string> decide_level_ids(const std::vector<std::optional<std::string>>& explicit_ids,
                                          const std::vector<std::string>& names,
                                          const std::vector<LevelSource>& sources, const LevelBases& bases,
                                          const KnownLevels& known, const std::set<std::string>& avoid,
                                          std::vector<bool>* matched_out) {
  const std::size_t n = explicit_ids.size();
  std::vector<std::optional<std::string>> ids = explicit_ids;
  std::vector<bool> matched(n, false);
  std::set<std::string> given;
  for (const auto& id : explicit_ids)
    if (id) given.insert(*id);
  // The bases that know where their text stood, but those a level's own id
  // claims.
  struct Candidate {
    std::string id;
    const LevelSource* where;
    bool taken = false;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> sourced;  // the ids of all such bases
  for (const auto& id : bases.ids())
    if (const LevelSource* where = bases.source(id)) {
      sourced.insert(id);
      if (!given.count(id)) candidates.push_back({id, where});
    }
  const bool by_base = !candidates.empty() && sources.size() == n && names.size() == n;
  if (by_base) {
    // One pass a rule: every pair of a level without an id and a base not
    // taken that the rule fits, the nearest places first.
    using Key = std::string;
    auto tier = [&](auto key_of_level, auto key_of_base) {
      std::multimap<Key, std::size_t> by_key;
      for (std::size_t c = 0; c < candidates.size(); ++c)
        if (!candidates[c].taken)
          if (const auto k = key_of_base(*candidates[c].where)) by_key.emplace(*k, c);
      if (by_key.empty()) return;
      std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> pairs;  // distance, level, base
      for (std::size_t i = 0; i < n; ++i) {
        if (ids[i]) continue;
        const auto k = key_of_level(i);
        if (!k) continue;
        const auto [from, to] = by_key.equal_range(*k);
        for (auto it = from; it != to; ++it) {
          const std::int64_t d = static_cast<std::int64_t>(sources[i].at) - candidates[it->second].where->at;
          pairs.emplace_back(static_cast<std::uint64_t>(d < 0 ? -d : d), i, it->second);
        }
      }
      std::sort(pairs.begin(), pairs.end());
      for (const auto& [d, i, c] : pairs) {
        if (ids[i] || candidates[c].taken) continue;
        ids[i] = candidates[c].id;
        candidates[c].taken = true;
        matched[i] = true;
      }
    };
    auto file_and = [](const std::string& file, const std::string& what) -> std::optional<Key> {
      if (file.empty()) return std::nullopt;
      Key k = file;
      k += '\0';
      k += what;
      return k;
    };
    // The same master and the same section, then the same master and name.
    tier([&](std::size_t i) { return file_and(sources[i].file, sources[i].digest); },
         [&](const LevelSource& w) { return file_and(w.file, w.digest); });
    tier([&](std::size_t i) { return file_and(sources[i].file, names[i]); },
         [&](const LevelSource& w) { return file_and(w.file, w.name); });
    // The same section in another master (renamed, or copied: the copy's
    // original stands in its own master and took its base above).
    tier([&](std::size_t i) { return std::optional<Key>(sources[i].digest); },
         [&](const LevelSource& w) { return std::optional<Key>(w.digest); });
    // The same name in another master, where the levels left and the bases
    // left hold it once each.
    {
      std::map<std::string, int> level_names, base_names;
      for (std::size_t i = 0; i < n; ++i)
        if (!ids[i]) ++level_names[names[i]];
      for (const auto& c : candidates)
        if (!c.taken) ++base_names[c.where->name];
      tier(
          [&](std::size_t i) {
            return level_names[names[i]] == 1 ? std::optional<Key>(names[i]) : std::nullopt;
          },
          [&](const LevelSource& w) {
            return base_names[w.name] == 1 ? std::optional<Key>(w.name) : std::nullopt;
          });
    }
    // The same place in the same master: its heading renamed by hand.
    tier([&](std::size_t i) { return file_and(sources[i].file, std::to_string(sources[i].at)); },
         [&](const LevelSource& w) { return file_and(w.file, std::to_string(w.at)); });
  }
  std::set<std::string> used = given;
  for (const auto& id : ids)
    if (id) used.insert(*id);
  // Whether a base that does not know where its text stood is left to the
  // level-id rule (an older version's database, or a new project's first
  // level): where every base knows it, a level matched to none is new.
  const auto all = bases.ids();
  const bool rule_left = !by_base || std::any_of(all.begin(), all.end(), [&](const std::string& id) {
                           return !sourced.count(id) && !used.count(id);
                         });
  if (rule_left) {
    // The rule over the levels left, knowing none of the levels matched or
    // whose base knows where they stood (those are gone from the text).
    KnownLevels rest = known;
    auto gone = [&](const std::string& id) { return used.count(id) > 0 || sourced.count(id) > 0; };
    std::erase_if(rest.stored, [&](const auto& e) { return gone(e.first); });
    std::erase_if(rest.recorded, [&](const auto& e) { return gone(e.second); });
    std::set<std::string> also = avoid;
    also.insert(sourced.begin(), sourced.end());
    const auto ruled = level_ids(ids, names, rest, also);
    std::vector<std::string> out(ruled.begin(), ruled.end());
    if (matched_out) *matched_out = std::move(matched);
    return out;
  }
  used.insert(avoid.begin(), avoid.end());
  used.insert(all.begin(), all.end());
  for (const auto& [id, name] : known.stored) used.insert(id);
  std::vector<std::string> out;
  out.reserve(n);
  std::size_t next = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i]) {
      out.push_back(*ids[i]);
      continue;
    }
    std::string id = fmt::format("lv_c{}", i);
    if (used.count(id)) {
      do id = fmt::format("lv_c{}", next++);
      while (used.count(id));
    }
    used.insert(id);
    out.push_back(std::move(id));
  }
  if (matched_out) *matched_out = std::move(matched);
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
  // level of the text already stands on it; the last such level first, as a
  // name's id always went to the last. A level whose id another takes so
  // gets a new one.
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
    std::map<std::size_t, std::string> kept;  // level → the id it keeps by its text
    std::set<std::string> claimed;
    for (auto it = fingerprint.rbegin(); it != fingerprint.rend(); ++it) {
      const auto [from, to] = at_base.equal_range(it->second);
      for (auto id = from; id != to; ++id)
        if (claimed.insert(id->second).second) {
          kept.emplace(it->first, id->second);
          break;
        }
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
