#include "engine/engine/compile/base.hpp"

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/types.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace tavik::compile {

namespace {

// Whether a text that arrives in pieces is UTF-8 throughout: a code point
// cut by the end of a piece is checked once its rest has come.
class Utf8Pieces {
public:
  void add(std::string_view piece) {
    if (!valid_) return;
    if (!carry_.empty()) {
      const std::size_t need = sequence_bytes(static_cast<unsigned char>(carry_[0])) - carry_.size();
      if (piece.size() < need) {
        carry_.append(piece);
        return;
      }
      carry_.append(piece.substr(0, need));
      piece.remove_prefix(need);
      valid_ = text::is_valid_utf8(carry_);
      carry_.clear();
    }
    // The last code point of the piece is kept back when its bytes run past
    // the end (its lead byte is one of the last three).
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
      const auto b = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      if (sequence_bytes(b) > back) cut = piece.size() - back;
      break;
    }
    valid_ = valid_ && text::is_valid_utf8(piece.substr(0, cut));
    carry_.assign(piece.substr(cut));
  }
  bool valid() const { return valid_ && carry_.empty(); }

private:
  // The length of the sequence a lead byte begins (1 for a byte that begins none).
  static std::size_t sequence_bytes(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
  }
  std::string carry_;
  bool valid_ = true;
};

// The digest of one level: its row (when there is one; its place among the
// levels only `with_place`, as older versions took it), the objects shown on
// it and its frame model, which is read in pieces (`check`, when given, is
// called before each: a stop it throws goes on to the caller).
std::string digest_of(store::Pool& db, const store::Canvas* row, const std::string& level_id,
                      store::FramesReader& frames, const std::function<void()>& check, bool with_place = true,
                      bool own_only = false) {
  hash::SipHasher13 h;
  auto text = [&](std::string_view s) {
    h.write_u64(s.size());
    h.write(s);
  };
  auto opt = [&](const std::optional<std::string>& s) {
    h.write_u8(s ? 1 : 0);
    if (s) text(*s);
  };
  if (row) {
    const store::Canvas& c = *row;
    for (const std::string* s : {&c.name, &c.mode, &c.coord_mode, &c.layout, &c.level_type}) text(*s);
    h.write_u32(c.width);
    h.write_u32(c.height);
    if (with_place) h.write_u32(static_cast<std::uint32_t>(c.ord));
    for (const auto* s : {&c.game_mode, &c.game_params, &c.next_level_id, &c.on_win_level_id, &c.on_lose_level_id,
                          &c.next_ext, &c.on_win_ext, &c.on_lose_ext})
      opt(*s);
  }
  auto objects = store::list_instances(db, level_id);
  if (own_only) std::erase_if(objects, [&](const store::Instance& i) { return i.canvas_id != level_id; });
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  h.write_u64(objects.size());
  for (const auto& i : objects) {
    for (const std::string* s : {&i.id, &i.object_id, &i.canvas_id, &i.element_id, &i.color_mode}) text(*s);
    h.write_u32(i.pos_x);
    h.write_u32(i.pos_y);
    h.write_u8(i.functional_index ? 1 : 0);
    h.write_u32(i.functional_index.value_or(0));
    opt(i.rgb);
    h.write_u8(i.visible ? 1 : 0);
  }
  // The same bytes as the whole text would give; a model that is no text
  // of UTF-8 is read whole, which refuses it as it always has.
  bool streamed = false;
  switch (frames.open(level_id)) {
    case store::FramesReader::Stored::none:
      h.write_u8(0);
      streamed = true;
      break;
    case store::FramesReader::Stored::text: {
      hash::SipHasher13 with = h;
      with.write_u8(1);
      with.write_u64(frames.size());
      Utf8Pieces utf8;
      frames.read([&](std::string_view piece) {
        if (check) check();
        with.write(piece);
        utf8.add(piece);
      });
      if (utf8.valid()) {
        h = with;
        streamed = true;
      }
      break;
    }
    case store::FramesReader::Stored::other: break;
  }
  if (!streamed) opt(store::load_frames(db, level_id));
  return fmt::format("{:016x}", h.finish());
}

}  // namespace

std::string level_digest(store::Pool& db, const std::string& level_id, const std::function<void()>& check) {
  const std::optional<store::Canvas> row = store::get_canvas(db, level_id);
  store::FramesReader frames(db);
  return digest_of(db, row ? &*row : nullptr, level_id, frames, check);
}

LevelDigests level_digests(store::Pool& db, const std::function<void()>& check) {
  LevelDigests out;
  store::FramesReader frames(db);
  for (const auto& c : store::list_canvases(db)) out[c.id] = digest_of(db, &c, c.id, frames, check);
  return out;
}

namespace {

// A row digest of this form leaves out the objects of other levels shown on
// the level; one without the prefix (an earlier version's) has them.
constexpr std::string_view kOwnRow = "own:";

std::string row_digest_with_links(store::Pool& db, const std::string& level_id, const std::function<void()>& check) {
  const std::optional<store::Canvas> row = store::get_canvas(db, level_id);
  store::FramesReader frames(db);
  return digest_of(db, row ? &*row : nullptr, level_id, frames, check, false);
}

}  // namespace

std::string row_digest(store::Pool& db, const std::string& level_id, const std::function<void()>& check) {
  const std::optional<store::Canvas> row = store::get_canvas(db, level_id);
  store::FramesReader frames(db);
  return std::string(kOwnRow) + digest_of(db, row ? &*row : nullptr, level_id, frames, check, false, true);
}


// ---- Bases ----

namespace {

// The markers of a base's two sides. A row: a digest (row_digest), kMade
// (the first level of a new project as made: untouched_first_level), or,
// from an older version, kLegacy and its digest (level_digest), kDeletedLevel
// (deleted in the editor, its deletion kept) or "" (not known). A text: the
// fingerprint in decimal, kMade and the grid ("made:7x7": the text
// first_level_master writes), or "" (not known: counts as changed).
constexpr std::string_view kMade = "made";
constexpr std::string_view kMadeText = "made:";
constexpr std::string_view kLegacy = "legacy:";

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The fingerprint of a new project's first level as its master was made.
std::optional<std::uint64_t> made_fingerprint(std::string_view grid) {
  const auto x = grid.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = decimal(grid.substr(0, x)), h = decimal(grid.substr(x + 1));
  if (!w || !h || *w > UINT32_MAX || *h > UINT32_MAX) return std::nullopt;
  try {
    const ParsedMaster made = parse_master(project::first_level_master(static_cast<std::uint32_t>(*w),
                                                                       static_cast<std::uint32_t>(*h)));
    return level_fingerprint(made.levels.front());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A meta value read as JSON, within the size any project JSON may have.
std::optional<nlohmann::json> meta_value(store::Pool& db, const char* key) {
  try {
    auto v = store::get_meta(db, key);
    if (!v || v->size() > project::kMaxProjectJsonBytes) return std::nullopt;
    return tavik::json::read<nlohmann::json>(*v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

LevelBases LevelBases::load(store::Pool& db, const CompiledIndex& record) {
  LevelBases out;
  out.kept_before_ = stored_kept_levels(db);
  if (const auto doc = meta_value(db, project::kLevelBasesKey); doc && doc->is_object()) {
    out.known_ = true;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      const auto& v = it.value();
      if (!v.is_array() || v.size() < 2 || v.size() > 4 || !v[0].is_string() || !v[1].is_string()) continue;
      Entry e{v[0].get<std::string>(), v[1].get<std::string>(), v.size() >= 3 && v[2] == "partial", std::nullopt};
      if (v.size() == 4 && v[3].is_object()) {
        const auto& w = v[3];
        const auto file = w.find("file"), at = w.find("at"), name = w.find("name"), digest = w.find("digest");
        if (file != w.end() && file->is_string() && at != w.end() && at->is_number_unsigned() &&
            at->get<std::uint64_t>() <= UINT32_MAX && name != w.end() && name->is_string() && digest != w.end() &&
            digest->is_string())
          e.where = LevelSource{file->get<std::string>(), static_cast<std::uint32_t>(at->get<std::uint64_t>()),
                                name->get<std::string>(), digest->get<std::string>()};
      }
      out.entries_[it.key()] = std::move(e);
    }
    return out;
  }
  // An older version's database: the levels its last compile read or its
  // last save wrote have a base, their rows as its digests say and their
  // texts as the record fingerprints them (a name the record holds twice
  // is not known).
  const LevelDigests digests = stored_level_digests(db, kLevelDigestsKey);
  const std::optional<SavedLevels> saved = stored_saved_levels(db);
  out.known_ = !digests.empty() || !record.levels.empty() || saved.has_value();
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> by_name;  // name → count, fingerprint
  for (const auto& [name, fingerprint] : record.levels) {
    auto& [count, last] = by_name[name];
    ++count;
    last = fingerprint;
  }
  std::map<std::string, std::string> texts;  // id → fingerprint
  for (const auto& [name, id] : record.ids) {
    const auto n = by_name.find(name);
    texts.emplace(id, n != by_name.end() && n->second.first == 1 ? std::to_string(n->second.second) : std::string());
  }
  if (saved)
    for (const auto& id : saved->ids) texts.emplace(id, "");
  for (const auto& [id, text] : texts) {
    // Kept as the editor's by a compile, unless a save wrote it into the text since.
    if (out.kept_before_.count(id) && !(saved && saved->ids.count(id))) continue;
    const auto d = digests.find(id);
    const std::string row = d == digests.end()        ? std::string()
                            : d->second == kDeletedLevel ? std::string(kDeletedLevel)
                                                         : std::string(kLegacy) + d->second;
    out.entries_[id] = {row, text, false, std::nullopt};
  }
  // A level its digests knew that no text held was kept as the editor's.
  for (const auto& [id, digest] : digests)
    if (!out.entries_.count(id)) out.kept_before_.insert(id);
  return out;
}

std::set<std::string> LevelBases::made_in_editor(const std::vector<store::Canvas>& rows) const {
  std::set<std::string> out;
  if (!known_) return out;
  for (const auto& r : rows)
    if (!has(r.id)) out.insert(r.id);
  return out;
}

std::optional<std::uint64_t> LevelBases::text_at_base(const std::string& id) const {
  const auto e = entries_.find(id);
  if (e == entries_.end()) return std::nullopt;
  const std::string_view text = e->second.text;
  if (text.starts_with(kMadeText)) return made_fingerprint(text.substr(kMadeText.size()));
  return decimal(text);
}

bool LevelBases::text_changed(const std::string& id, std::uint64_t fingerprint) const {
  const auto at_base = text_at_base(id);
  return !at_base || *at_base != fingerprint;
}

bool LevelBases::editor_changed(store::Pool& db, const std::string& id, const std::function<void()>& check) const {
  const auto e = entries_.find(id);
  if (e == entries_.end() || e->second.row.empty()) return false;
  const std::string_view row = e->second.row;
  if (row == kMade) {
    const auto now = store::get_canvas(db, id);
    return !now || !untouched_first_level(db, *now);
  }
  if (row == kDeletedLevel) return true;
  if (row.starts_with(kLegacy)) return level_digest(db, id, check) != row.substr(kLegacy.size());
  if (row.starts_with(kOwnRow)) return row_digest(db, id, check) != row;
  return row_digest_with_links(db, id, check) != row;
}

bool LevelBases::row_unknown(const std::string& id) const {
  const auto e = entries_.find(id);
  return e != entries_.end() && e->second.row.empty();
}

const LevelSource* LevelBases::source(const std::string& id) const {
  const auto e = entries_.find(id);
  return e == entries_.end() || !e->second.where ? nullptr : &*e->second.where;
}

bool LevelBases::sources_known() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.where.has_value(); });
}

void LevelBases::moved(const std::string& id, const LevelSource& where) {
  if (const auto e = entries_.find(id); e != entries_.end()) e->second.where = where;
}

bool LevelBases::as_made(const std::string& id) const {
  const auto e = entries_.find(id);
  return e != entries_.end() && e->second.row == kMade;
}

bool LevelBases::older(const std::string& id) const {
  const auto e = entries_.find(id);
  if (e == entries_.end()) return false;
  const Entry& x = e->second;
  return x.row.empty() || x.row == kMade || x.row == kDeletedLevel || x.row.starts_with(kLegacy) ||
         !x.row.starts_with(kOwnRow) || !decimal(x.text) || !x.where;
}

void LevelBases::agree(store::Pool& db, const std::string& id, std::optional<std::uint64_t> fingerprint,
                       const std::function<void()>& check, bool partial, const std::optional<LevelSource>& where) {
  auto& e = entries_[id];
  e = {row_digest(db, id, check), fingerprint ? std::to_string(*fingerprint) : std::string(), partial,
       where ? where : e.where};
}

bool LevelBases::partial(const std::string& id) const {
  const auto e = entries_.find(id);
  return e != entries_.end() && e->second.partial;
}

std::vector<std::string> LevelBases::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, e] : entries_) out.push_back(id);
  return out;
}

std::string LevelBases::json() const {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, e] : entries_) {
    doc[id] = nlohmann::json::array({e.row, e.text});
    if (e.partial || e.where) doc[id].push_back(e.partial ? "partial" : "");
    if (e.where)
      doc[id].push_back(nlohmann::json{
          {"file", e.where->file}, {"at", e.where->at}, {"name", e.where->name}, {"digest", e.where->digest}});
  }
  return tavik::json::dump(doc);
}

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

std::map<std::string, std::string> element_kinds(const std::vector<store::Element>& elements) {
  std::map<std::string, std::string> out;
  for (const auto& e : elements) {
    if (e.capability_type && *e.capability_type == "STATIC") {
      out[e.id] = "STATIC";
    } else if (e.functional_index && *e.functional_index <= 2) {
      static const char* names[] = {"ELIMINATE", "TRAP", "SAFE"};
      out[e.id] = names[*e.functional_index];
    } else if (e.capability_type &&
               (*e.capability_type == "ELIMINATE" || *e.capability_type == "TRAP" || *e.capability_type == "SAFE")) {
      // No functional index: the capability names the kind.
      out[e.id] = *e.capability_type;
    }
  }
  return out;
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

// ---- Objects of one level shown on others ----

ObjectLinks::ObjectLinks(store::Pool& db) {
  const auto kinds = element_kinds(store::list_elements(db));
  for (auto& l : store::list_object_links(db)) {
    if (!l.object) continue;  // a link to no object shows nothing
    Link link{l.object_id, l.canvas_id, l.object->canvas_id, l.object->element_id, "", l.object->pos_x,
              l.object->pos_y};
    if (const auto k = kinds.find(link.element); k != kinds.end()) link.kind = k->second;
    links_.push_back(std::move(link));
  }
}

void ObjectLinks::keep(store::Pool& db, const std::set<std::string>& rebuilt, std::vector<std::string>& said) const {
  if (links_.empty()) return;
  const auto kinds = element_kinds(store::list_elements(db));
  auto same = [&](const Link& l, const store::Instance& i) {
    if (i.canvas_id != l.owner || i.pos_x != l.x || i.pos_y != l.y) return false;
    const auto k = kinds.find(i.element_id);
    return !l.kind.empty() && k != kinds.end() ? k->second == l.kind : i.element_id == l.element;
  };
  std::map<std::string, std::vector<store::Instance>> objects;  // rebuilt level → its own objects now
  std::map<std::string, std::string> names;                    // level id → name
  for (const auto& c : store::list_canvases(db)) names.emplace(c.id, c.name);
  for (const auto& l : links_) {
    if (!rebuilt.count(l.owner)) continue;
    auto [own, fresh] = objects.try_emplace(l.owner);
    if (fresh && names.count(l.owner)) {
      own->second = store::list_instances(db, l.owner);
      std::erase_if(own->second, [&](const store::Instance& i) { return i.canvas_id != l.owner; });
    }
    const auto it = std::find_if(own->second.begin(), own->second.end(), [&](const store::Instance& i) {
      return i.id == l.object && same(l, i);
    });
    if (it != own->second.end()) continue;  // the same object, by its id
    const auto follow = std::find_if(own->second.begin(), own->second.end(),
                                     [&](const store::Instance& i) { return same(l, i); });
    if (follow != own->second.end()) {
      store::move_object_link(db, l.object, l.shown_on, follow->id);
      continue;
    }
    store::remove_object_link(db, l.object, l.shown_on);
    if (l.shown_on == l.owner || !names.count(l.shown_on)) continue;
    const auto owner = names.find(l.owner);
    const std::string kind = l.kind.empty() ? l.element : l.kind;
    said.push_back(owner == names.end()
                       ? fmt::format("关卡「{}」上显示的另一关的对象（{} ({},{})）随那一关删掉了：编译去掉了这个共用",
                                     names.at(l.shown_on), kind, l.x, l.y)
                       : fmt::format("关卡「{}」上显示的关卡「{}」的对象（{} ({},{})）在「{}」按正本重建后没有了："
                                     "编译去掉了这个共用",
                                     names.at(l.shown_on), owner->second, kind, l.x, l.y, owner->second));
  }
}

// ---- What a compile does with a level ----

LevelVerdict compile_verdict(store::Pool& db, const LevelBases& bases, const std::string& id,
                             const std::string& name, const std::string& shown_as, std::uint64_t fingerprint,
                             bool has_row, bool whole, bool components_changed,
                             const std::function<void()>& check) {
  const bool text_changed = bases.text_changed(id, fingerprint);
  const bool text_same = bases.has(id) && !text_changed && !components_changed;
  if (text_same && !whole) {
    // Kept as it is: whether the editor changed it is not known, so its
    // base stays as unknown as it is (a later rebuild says what it overwrote).
    if (has_row && bases.row_unknown(id)) return {Verdict::keep, std::nullopt, false};
    if (has_row) {
      // Unchanged on both sides, a base of an older form is written anew;
      // the first level of a new project as made is built from its text
      // the first time (nothing of it is lost). An edited one is kept.
      if (!bases.older(id) || bases.editor_changed(db, id, check)) return {Verdict::keep, std::nullopt, false};
      return {bases.as_made(id) ? Verdict::write : Verdict::keep, std::nullopt, true};
    }
    if (bases.editor_changed(db, id, check))
      return {Verdict::keep_deletion,
            fmt::format("关卡「{}」上次保存之后在编辑器里删掉了，它的正本没改过：编译保留了这个删除，没有把它建回来"
                        "（保存一次，正本里也就没有它了；要它回来，改一下它的正本再编译）",
                        name),
              false};
  }
  LevelVerdict v{Verdict::write, std::nullopt, true};
  if (!bases.has(id)) return v;
  if (!bases.editor_changed(db, id, check)) {
    // Unchanged since the save wrote it without all it held (said then):
    // what the text could not hold goes with the rebuild, and is said.
    if (has_row && !text_changed && bases.partial(id))
      v.note = fmt::format("关卡「{}」{}有正本写不出的设置（上次保存时说过，只在库里）：编译按正本重建了它，这些设置被覆盖了",
                           name, shown_as);
    return v;
  }
  // The editor's side is overwritten by the text's: said, with whether the
  // text changed at all.
  const std::string why = components_changed && !text_changed ? "它用到的组合元件在正本里改过"
                          : whole                             ? "关卡顺序/数量变了，每一关都按正本重建"
                                                              : "";
  if (!has_row)
    v.note = text_changed ? fmt::format("关卡「{}」上次保存之后在编辑器里删掉了，但正本改过：编译按正本把它建回来了", name)
                          : fmt::format("关卡「{}」上次保存之后在编辑器里删掉了，它的正本没改过，但{}：编译按正本把它建回来了"
                                        "（要删掉它，先保存再编译）",
                                        name, why);
  else
    v.note = text_changed ? fmt::format("关卡「{}」{}上次保存之后在编辑器里改过，正本也改过：编译按正本重建了它，"
                                        "编辑器里的这些改动被覆盖了",
                                        name, shown_as)
                          : fmt::format("关卡「{}」{}上次保存之后在编辑器里改过，它的正本没改过，但{}：编译按正本重建了它，"
                                        "编辑器里的这些改动被覆盖了（先保存再编译就不会丢）",
                                        name, shown_as, why);
  return v;
}

std::string rebuilt_unknown_note(const std::string& name, const std::string& shown_as, bool has_base) {
  if (!has_base)
    return fmt::format("关卡「{}」{}在库里不是从正本编进来的（编辑器里建的），正本里却写着它的 id：编译按正本重建了它，"
                       "库里原来的内容被覆盖了（其中可能有编辑器里的改动）",
                       name, shown_as);
  return fmt::format("关卡「{}」{}在库里和它的正本编出来的不一样，工程库没有记下两边上次一致时的样子（较早版本留下的工程库）："
                     "编译按正本重建了它，库里原来的内容被覆盖了（其中可能有编辑器里的改动）",
                     name, shown_as);
}

std::string dropped_note(store::Pool& db, const LevelBases& bases, const store::Canvas& row) {
  std::string note = fmt::format("关卡「{}」（{}）正本里已经没有它了：编译删掉了它和它的 {} 个对象", row.name, row.id,
                                 store::list_instances(db, row.id).size());
  if (bases.editor_changed(db, row.id)) note += "（它上次保存之后在编辑器里的改动也随它删掉了）";
  return note;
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
