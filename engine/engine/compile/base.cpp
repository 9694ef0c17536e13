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

// Where a base's level's text stood (its fourth member), when it says so:
// the digest of the level's block ("block"), or of its name and block as an
// earlier version took it ("digest", `named` then set).
std::optional<LevelSource> where_in(const nlohmann::json& v, bool* named) {
  if (!v.is_array() || v.size() != 4 || !v[3].is_object()) return std::nullopt;
  const auto& w = v[3];
  const auto file = w.find("file"), at = w.find("at"), name = w.find("name");
  auto digest = w.find("block");
  *named = digest == w.end();
  if (*named) digest = w.find("digest");
  if (file != w.end() && file->is_string() && at != w.end() && at->is_number_unsigned() &&
      at->get<std::uint64_t>() <= UINT32_MAX && name != w.end() && name->is_string() && digest != w.end() &&
      digest->is_string())
    return LevelSource{file->get<std::string>(), static_cast<std::uint32_t>(at->get<std::uint64_t>()),
                       name->get<std::string>(), digest->get<std::string>(), {}};
  return std::nullopt;
}

}  // namespace

std::map<std::string, LevelSource> base_sources(std::string_view bases) {
  std::map<std::string, LevelSource> out;
  if (bases.size() > project::kMaxProjectJsonBytes) return out;
  nlohmann::json doc;
  try {
    doc = tavik::json::read<nlohmann::json>(bases);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_object()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    bool named = false;
    // Only the current form: a base of the older one is not written anew.
    if (auto where = where_in(it.value(), &named); where && !named) out.emplace(it.key(), std::move(*where));
  }
  return out;
}

LevelBases LevelBases::load(store::Pool& db, const CompiledIndex& record) {
  LevelBases out;
  out.kept_before_ = stored_kept_levels(db);
  // The levels this database held when their text was recorded: those its
  // own copy of the last record, or the last save, names.
  const std::optional<SavedLevels> saved = stored_saved_levels(db);
  if (saved) out.held_.insert(saved->ids.begin(), saved->ids.end());
  if (const auto kept = stored_compiled_record(db))
    for (const auto& [name, id] : kept->ids) out.held_.insert(id);
  if (const auto doc = meta_value(db, project::kLevelBasesKey); doc && doc->is_object()) {
    out.known_ = true;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      const auto& v = it.value();
      if (!v.is_array() || v.size() < 2 || v.size() > 4 || !v[0].is_string() || !v[1].is_string()) continue;
      Entry e{v[0].get<std::string>(), v[1].get<std::string>(), v.size() >= 3 && v[2] == "partial", std::nullopt};
      e.where = where_in(v, &e.named_digest);
      out.entries_[it.key()] = std::move(e);
    }
    return out;
  }
  // An older version's database: the levels its last compile read or its
  // last save wrote have a base, their rows as its digests say and their
  // texts as the record fingerprints them (a name the record holds twice
  // is not known).
  const LevelDigests digests = stored_level_digests(db, kLevelDigestsKey);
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
  // A stored level of a name the record held more than once was one of
  // them: where the database holds as many levels of that name, they are
  // those of the record in their order (the editor's, as the compile left
  // it), each with its text; otherwise its text is not known.
  std::set<std::string> twice;
  for (const auto& [name, counted] : by_name)
    if (counted.first > 1) twice.insert(name);
  if (!twice.empty()) {
    std::map<std::string, std::vector<std::uint64_t>> recorded;  // name → its fingerprints, in order
    for (const auto& [name, fingerprint] : record.levels)
      if (twice.count(name)) recorded[name].push_back(fingerprint);
    auto rows = store::list_canvases(db);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ord < b.ord; });
    std::map<std::string, std::vector<std::string>> stored;  // name → its levels, in order
    for (const auto& row : rows)
      if (twice.count(row.name)) stored[row.name].push_back(row.id);
    for (const auto& [name, of] : stored) {
      const auto& fingerprints = recorded[name];
      for (std::size_t k = 0; k < of.size(); ++k)
        texts[of[k]] = of.size() == fingerprints.size() ? std::to_string(fingerprints[k]) : std::string();
    }
  }
  for (const auto& [id, text] : texts) {
    // Kept as the editor's by a compile, unless a save wrote it into the text since.
    if (out.kept_before_.count(id) && !(saved && saved->ids.count(id))) continue;
    const auto d = digests.find(id);
    const std::string row = d == digests.end()        ? std::string()
                            : d->second == kDeletedLevel ? std::string(kDeletedLevel)
                                                         : std::string(kLegacy) + d->second;
    out.entries_[id] = {row, text, false, std::nullopt, false};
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
  if (const auto e = entries_.find(id); e != entries_.end()) {
    e->second.where = where;
    e->second.named_digest = false;
  }
}

bool LevelBases::named_digest(const std::string& id) const {
  const auto e = entries_.find(id);
  return e != entries_.end() && e->second.where && e->second.named_digest;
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
         !x.row.starts_with(kOwnRow) || !decimal(x.text) || !x.where || x.named_digest;
}

void LevelBases::agree(store::Pool& db, const std::string& id, std::optional<std::uint64_t> fingerprint,
                       const std::function<void()>& check, bool partial, const std::optional<LevelSource>& where) {
  auto& e = entries_[id];
  e = {row_digest(db, id, check), fingerprint ? std::to_string(*fingerprint) : std::string(), partial,
       where ? where : e.where, where ? false : e.named_digest};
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
      doc[id].push_back(nlohmann::json{{"file", e.where->file},
                                       {"at", e.where->at},
                                       {"name", e.where->name},
                                       {e.named_digest ? "digest" : "block", e.where->digest}});
  }
  return tavik::json::dump(doc);
}
// ---- What a compile does with a level ----

LevelVerdict compile_verdict(store::Pool& db, const LevelBases& bases, const std::string& id,
                             const std::string& name, const std::string& shown_as, std::uint64_t fingerprint,
                             bool has_row, bool whole, bool components_changed,
                             const std::function<void()>& check) {
  const bool text_changed = bases.text_changed(id, fingerprint);
  const bool text_same = bases.has(id) && !text_changed && !components_changed;
  // A level whose row the base does not know (an older version's database)
  // that this database held when its text was recorded: without a row now,
  // the editor deleted it.
  const bool deleted_unknown = !has_row && bases.row_unknown(id) && bases.held_row(id);
  auto editor_changed = [&] { return deleted_unknown || bases.editor_changed(db, id, check); };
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
    if (editor_changed())
      return {Verdict::keep_deletion,
            fmt::format("关卡「{}」上次保存之后在编辑器里删掉了，它的正本没改过：编译保留了这个删除，没有把它建回来"
                        "（保存一次，正本里也就没有它了；要它回来，改一下它的正本再编译）",
                        name),
              false};
  }
  LevelVerdict v{Verdict::write, std::nullopt, true};
  if (!bases.has(id)) return v;
  if (!editor_changed()) {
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

std::string dropped_note(store::Pool& db, const LevelBases& bases, const store::Canvas& row,
                         const std::string* new_id) {
  const std::size_t objects = store::count_own_instances(db, row.id);
  std::string note =
      new_id ? fmt::format("关卡「{}」的正本里写了新的 id `{}`（库里是 {}）：编译按新 id 重建了它，原来的 {} 和它的 {} 个对象删掉了",
                           row.name, *new_id, row.id, row.id, objects)
             : fmt::format("关卡「{}」（{}）正本里已经没有它了：编译删掉了它和它的 {} 个对象", row.name, row.id, objects);
  if (bases.editor_changed(db, row.id)) note += "（它上次保存之后在编辑器里的改动也随它删掉了）";
  return note;
}

}  // namespace tavik::compile
