#include "engine/engine/export/export.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/identity.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/export/journal.hpp"
#include "engine/engine/export/layout.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <tuple>

namespace tavik::export_ {

namespace {

// The stem cut to at most `limit` bytes on a character boundary, without
// dots at its end; "关卡" when nothing is left.
std::string cut_stem(std::string stem, std::size_t limit) {
  if (stem.size() <= limit) return stem;
  std::size_t end = 0, pos = 0;
  while (pos < stem.size()) {
    std::size_t next = pos;
    text::next_code_point(stem, next);
    if (next > limit) break;
    end = pos = next;
  }
  stem.resize(end);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  return stem.empty() ? "关卡" : stem;
}

}  // namespace

namespace {

namespace stdfs = std::filesystem;

// The name up to its first "-" as an unsigned 32-bit decimal number.
std::optional<std::uint32_t> leading_number(std::string_view name) {
  auto dash = name.find('-');
  std::string_view num = name.substr(0, dash);
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The master files of a levels folder in name order, each with its text
// when it reads as UTF-8 (read once for the index and the layout), without
// the byte-order mark it may begin with, as a compile reads it. A link is
// read through only when it leads to a file inside the project.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
struct MasterText {
  std::string name;
  std::optional<std::string> text;
  bool bom = false;  // the bytes begin with a byte-order mark
  std::optional<std::string> bytes;  // as read, whatever the encoding
  std::string unreadable;            // why bytes is empty
  std::string state;                 // as the journal records it (journal.hpp)
};
std::vector<MasterText> read_masters(const fsx::Dir& levels, const stdfs::path& /*project_dir*/) {
  std::vector<MasterText> out;
  for (auto& name : fsx::names_at(levels)) {
    if (!project::is_master_file_name(name)) continue;
    MasterText m;
    m.name = std::move(name);
    const fsx::Kind kind = fsx::kind_at(levels, m.name);
    if (kind == fsx::Kind::file) {
      try {
        m.bytes = fsx::read_at(levels, m.name, project::kMaxMasterBytes);
        if (!m.bytes) continue;  // gone since the listing
      } catch (const Error& e) {
        m.unreadable = e.message();
      }
      if (m.bytes) m.state = file_state(*m.bytes);
    } else if (kind == fsx::Kind::link) {
      // Read as the compile reads it: from the folder of the file it names
      // inside the project, held open.
      try {
        m.bytes = compile::master_bytes(levels.path() / m.name);
      } catch (const Error&) {
      }
      if (!m.bytes) m.unreadable = "是链接，指向的不是工程里的文件";
      m.state = "link";
    } else {
      continue;
    }
    if (m.bytes && text::is_valid_utf8(*m.bytes)) {
      m.bom = m.bytes->starts_with(kByteOrderMark);
      m.text = m.bytes->substr(m.bom ? kByteOrderMark.size() : 0);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The id a level's section gives itself: the top-level "id" string of its
// json block, when the block reads.
std::optional<std::string> section_id(const compile::MasterSection& s) {
  if (!s.block) return std::nullopt;
  try {
    auto v = json::read<nlohmann::json>(text::trim(*s.block));
    if (const nlohmann::json* i = member(v, "id"); i && i->is_string()) return i->get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::map<std::string, std::string> index_of(const std::vector<MasterText>& masters) {
  std::map<std::string, std::string> index;
  for (const auto& m : masters) {
    if (!m.text) continue;
    // The level's own id: the top-level "id" of the first level section's
    // json block (a json block among the notes before it is no level's),
    // not an "id" of a layer or object further down.
    const auto sections = compile::split_master(*m.text);
    const auto level = std::find_if(sections.begin(), sections.end(), [](const auto& s) { return !s.component; });
    if (level == sections.end()) continue;
    const std::optional<std::string> id = section_id(*level);
    if (!id || id->empty()) continue;
    index[*id] = m.name;
  }
  return index;
}

struct Guarded {
  std::set<std::string> names;        // file names
  std::vector<std::string> warnings;  // one per file, in folder order
  // A kept file cannot be read, or holds a level the database has not read.
  bool unread = false;
  // The levels the database has not read: file name → their places among
  // the file's levels (from 0).
  std::map<std::string, std::set<std::size_t>> unread_at;
  // Files changed by hand since the last compile or save (by their bytes).
  std::set<std::string> changed_by_hand;
  // Files whose bytes none the last compile read or the last save left are
  // (added, or renamed and changed, by hand) holding levels.
  std::set<std::string> unknown;
};

// The ids and the names of the levels the last save wrote (none when it
// left no word); a level written without its id is known by its name.
using Saved = compile::SavedLevels;

// Without a compile record, the levels of a compiled database by the name
// their heading reads back as (a name two levels share is left out): a
// master's level written without its id is the database's level of its name.
using ByName = std::map<std::string, std::string>;  // name → level id
ByName levels_by_name(const std::vector<store::Canvas>& levels) {
  ByName out;
  std::set<std::string> shared;
  for (const auto& l : levels) {
    const std::string name = project::name_read_back(1, l.name);
    if (!out.emplace(name, l.id).second) shared.insert(name);
  }
  for (const auto& name : shared) out.erase(name);
  return out;
}

// The id a compile of the masters as they stand gives each of their levels,
// by file name and place among the file's levels: `compiled` (the ids a
// preview of that compile gave, in text order) when there is one, else by
// the level-id rule (its own, or the one its place gives); nullopt from the
// first master on that does not read.
using PlaceIds = std::map<std::string, std::vector<std::optional<std::string>>>;
PlaceIds ids_as_compiled(const std::vector<MasterText>& masters, const std::set<std::string>& stored_ids,
                         const compile::KnownLevels& known, const compile::LevelBases& bases,
                         const std::vector<std::string>* compiled) {
  PlaceIds out;
  std::vector<std::optional<std::string>> explicit_ids;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::size_t>> at;  // file, place
  bool unread = false;
  for (const auto& m : masters) {
    auto& places = out[m.name];
    if (!m.text) unread = true;
    if (unread) {
      if (m.text)
        for (const auto& s : compile::split_master(*m.text))
          if (!s.component) places.push_back(std::nullopt);
      continue;
    }
    for (const auto& s : compile::split_master(*m.text)) {
      if (s.component) continue;
      explicit_ids.push_back(section_id(s));
      names.push_back(s.name);
      at.emplace_back(m.name, places.size());
      places.push_back(std::nullopt);
    }
  }
  std::vector<std::string> ids;
  if (compiled && compiled->size() == names.size()) {
    ids = *compiled;
  } else {
    // Where each level read stands (the masters up to the first unread).
    std::vector<compile::LevelSource> sources;
    for (const auto& m : masters) {
      if (!m.text) break;
      for (auto& where : compile::level_sources_of(*m.text, m.name)) sources.push_back(std::move(where));
    }
    ids = compile::decide_level_ids(explicit_ids, names, sources, bases, known, stored_ids);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) out[at[i].first][at[i].second] = ids[i];
  return out;
}

// The stored level a master's level written without an id is: the one the
// compile gives it by its place, when that level's name reads back as the
// section's (levels of one name told apart by their places).
struct ByPlace {
  const PlaceIds& ids;
  const std::map<std::string, std::string>& names;  // stored level id → name as read back
  std::optional<std::string> level(const std::string& file, std::size_t place, const std::string& name) const {
    auto f = ids.find(file);
    if (f == ids.end() || place >= f->second.size() || !f->second[place]) return std::nullopt;
    auto n = names.find(*f->second[place]);
    if (n == names.end() || n->second != name) return std::nullopt;
    return *f->second[place];
  }
  // The stored level the compile gives the section, whatever its name now
  // (renamed in the editor since).
  std::optional<std::string> stored(const std::string& file, std::size_t place) const {
    auto f = ids.find(file);
    if (f == ids.end() || place >= f->second.size() || !f->second[place] || !names.count(*f->second[place]))
      return std::nullopt;
    return *f->second[place];
  }
};

Guarded guarded_masters(const std::vector<MasterText>& masters, const std::set<std::string>& level_ids,
                        const Saved& saved, const compile::CompiledIndex& record, const ByName& by_name,
                        const ByPlace& by_place, const compile::LevelDigests& states,
                        const std::set<std::string>& made_in_editor) {
  Guarded out;
  // The levels the last compile read, by name.
  std::set<std::string> compiled;
  for (const auto& [name, fingerprint] : record.levels)
    if (fingerprint != compile::kUnreadFingerprint) compiled.insert(name);
  // The ids that a master the last compile read or the last save left
  // gives: a file the database does not know so (a copy made by hand)
  // giving one too holds another level, not that one.
  std::set<std::string> present;
  for (const auto& m : masters) present.insert(m.name);
  // What the recorded bytes say of each master (none where no bytes are
  // recorded, or it is no file read here).
  auto bytes_of = [&](const MasterText& m) -> std::optional<project::MasterBytes> {
    if (states.empty() || !text::starts_with(m.state, "file:")) return std::nullopt;
    return project::master_bytes_known(states, m.name, m.state, present);
  };
  std::set<std::string> ids_as_left;
  for (const auto& m : masters) {
    if (!m.text || bytes_of(m) != project::MasterBytes::as_left) continue;
    for (const auto& s : compile::split_master(*m.text))
      if (!s.component)
        if (auto id = section_id(s)) ids_as_left.insert(std::move(*id));
  }
  for (const auto& m : masters) {
    const std::string shown = text::to_valid_utf8_lossy(std::string(project::kLevelsDir) + "/" + m.name);
    if (!m.bytes) {
      out.names.insert(m.name);
      out.unread = true;
      out.warnings.push_back(fmt::format("「{}」读不出（{}）：保存没有改动也没有删除它", shown,
                                         text::to_valid_utf8_lossy(m.unreadable)));
      continue;
    }
    if (!m.text) {
      out.names.insert(m.name);
      out.unread = true;
      out.warnings.push_back(fmt::format("「{}」不是 UTF-8 文本，读不出关卡：保存没有改动也没有删除它", shown));
      continue;
    }
    // Its bytes differ from those the last compile read or the last save
    // left, and no compile read it since (the save compiles such a master
    // first where it can): changed by hand, on a project never compiled.
    const std::optional<project::MasterBytes> bytes = bytes_of(m);
    if (bytes == project::MasterBytes::changed) {
      std::string levels;
      std::size_t place = 0;
      for (const auto& s : compile::split_master(*m.text))
        if (!s.component) {
          levels += fmt::format("{}「{}」", levels.empty() ? "" : "、", text::to_valid_utf8_lossy(s.name));
          out.unread_at[m.name].insert(place++);
        }
      if (!levels.empty()) {
        out.names.insert(m.name);
        out.unread = true;
        out.changed_by_hand.insert(m.name);
        out.warnings.push_back(fmt::format(
            "「{}」（关卡{}）上次保存之后被手改过，还没有编译：保存没有改动也没有删除它（编译一次即可读入）", shown,
            levels));
        continue;
      }
    }
    // A level of the name the last save wrote is that level only in a file
    // the save left so: a file whose bytes the database does not know
    // (added by hand since) holds another level of that name.
    const bool as_left = states.empty() || bytes == project::MasterBytes::as_left;
    // Bytes none of those the last compile read or the last save left (a
    // master added, or renamed and changed, by hand) that no compile read
    // since: none of its levels is one the database read, whatever ids and
    // names it writes, and none is written into another file.
    const bool unknown = bytes == project::MasterBytes::unknown;
    bool any = false;
    std::vector<std::string> unread;  // the levels not read, in the file's order
    std::size_t at = 0;
    for (const auto& s : compile::split_master(*m.text)) {
      if (s.component) {
        any = true;
        continue;
      }
      any = true;
      const std::size_t place = at++;
      std::optional<std::string> id = section_id(s);
      // Read: the database holds its id, or the last compile read it or
      // the last save wrote it from the database (a level deleted in the
      // editor since is no longer in the database). The id of a level made
      // in the editor that no text held is no level the database read.
      auto was = record.ids.find(s.name);
      const bool copied = id && !as_left && ids_as_left.count(*id);
      const bool read = copied || unknown ? false
                        : id   ? (level_ids.count(*id) && !made_in_editor.count(*id)) || saved.ids.count(*id) ||
                                 (was != record.ids.end() && was->second == *id)
                           : compiled.count(s.name) > 0 || (as_left && saved.names.count(s.name) > 0) ||
                                 by_name.count(s.name) > 0 ||
                                 by_place.level(m.name, place, s.name).has_value();
      if (!read) {
        unread.push_back(text::to_valid_utf8_lossy(s.name));
        out.unread_at[m.name].insert(place);
      }
    }
    if (!any) {
      out.names.insert(m.name);
      out.warnings.push_back(fmt::format("「{}」里没有关卡（没有「## 」开头的关卡标题）：保存没有改动也没有删除它", shown));
    } else if (!unread.empty()) {
      out.names.insert(m.name);
      out.unread = true;
      std::string levels;
      for (const auto& name : unread) levels += fmt::format("{}「{}」", levels.empty() ? "" : "、", name);
      out.warnings.push_back(fmt::format(
          "「{}」里的关卡{}还没有编译进工程库：保存没有改动也没有删除这个文件（编译一次即可读入）", shown, levels));
      if (unknown) out.unknown.insert(m.name);
    }
  }
  return out;
}

// The levels a master the save cannot read (no permission, not UTF-8) may
// hold: where one is, the levels the last compile read or the last save
// wrote that no readable master holds (by id, or by name for a level
// written without one). Empty when every master reads.
std::set<std::string> levels_of_unreadable_masters(const std::vector<MasterText>& masters,
                                                   const std::vector<store::Canvas>& levels, const Saved& saved,
                                                   const compile::CompiledIndex& record) {
  std::set<std::string> out;
  if (std::all_of(masters.begin(), masters.end(), [](const MasterText& m) { return m.text.has_value(); })) return out;
  std::set<std::string> held_ids, held_names;
  for (const auto& m : masters) {
    if (!m.text) continue;
    for (const auto& s : compile::split_master(*m.text)) {
      if (s.component) continue;
      std::optional<std::string> id = section_id(s);
      if (id) held_ids.insert(*id);
      else held_names.insert(s.name);
    }
  }
  std::map<std::string, std::string> compiled_names;  // id → the name the last compile read
  for (const auto& [name, id] : record.ids) compiled_names.emplace(id, name);
  for (const auto& level : levels) {
    auto compiled = compiled_names.find(level.id);
    if (compiled == compiled_names.end() && !saved.ids.count(level.id)) continue;  // never in a master
    if (held_ids.count(level.id) || held_names.count(project::name_read_back(1, level.name)) ||
        (compiled != compiled_names.end() && held_names.count(compiled->second)))
      continue;
    out.insert(level.id);
  }
  return out;
}

// The objects a compile gives the level `section` holds: the kind of each
// (its ability, "STATIC" for a decoration, "*" for a component, which takes
// the kind of its first part) and its cell, as a link to an object of the
// level follows it through a rebuild. None when the section does not read.
using RebuiltCells = std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>>;
std::optional<RebuiltCells> rebuilt_cells(const std::string& section) {
  compile::ParsedMaster parsed;
  try {
    parsed = compile::parse_master(section);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (parsed.levels.size() != 1) return std::nullopt;
  const compile::LevelSpec& level = parsed.levels.front();
  RebuiltCells cells;
  auto add = [&](std::string_view element, std::uint32_t x, std::uint32_t y) {
    cells.insert({element.starts_with("asset:") ? std::string("*") : compile::element_kind(element), x, y});
  };
  if (level.layers.empty()) {
    for (const auto& c : level.cells) add(c.element, c.x, c.y);
    for (const auto& e : level.events.set) add(e.element, e.x, e.y);
    for (const auto& a : level.assets) cells.insert({"*", a.x, a.y});
  } else {
    for (const auto& o : level.objects) add(o.element, o.x, o.y);
  }
  for (const auto& c : level.frame_cells) add(c.element, c.x, c.y);
  return cells;
}

// A name for a level whose own name is a guarded file's: the stem with "-2",
// "-3", … that no guarded file and no other level has.
std::string unguarded_name(const std::string& name, const std::set<std::string>& guarded,
                           const std::vector<std::string>& assigned) {
  const std::string stem = name.substr(0, name.size() - 3);  // without ".md"
  for (unsigned n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + ".md";
    if (!guarded.count(candidate) && std::find(assigned.begin(), assigned.end(), candidate) == assigned.end())
      return candidate;
  }
}

// The level (by id) each level section of the masters is, by file and in
// text order (nullopt: none known): a level written without its id is known
// by its name in the compile record.
using LevelPlaces = std::map<std::string, std::vector<std::optional<std::string>>>;
LevelPlaces level_places(const std::vector<MasterText>& masters, const compile::CompiledIndex& record,
                         const ByName& by_name, const ByPlace& by_place,
                         const std::map<std::string, std::set<std::size_t>>& unread) {
  LevelPlaces out;
  for (const auto& m : masters) {
    if (!m.text) continue;
    auto& places = out[m.name];
    const auto not_read = unread.find(m.name);
    for (const auto& s : compile::split_master(*m.text)) {
      if (s.component) continue;
      const std::size_t place = places.size();
      std::optional<std::string> id = section_id(s);
      // A level the database read is the stored level the compile gives it,
      // whatever the editor calls it now; one it has not read, only by its
      // name as well.
      if (!id)
        id = not_read != unread.end() && not_read->second.count(place) ? by_place.level(m.name, place, s.name)
                                                                       : by_place.stored(m.name, place);
      if (!id)
        if (auto known = record.ids.find(s.name); known != record.ids.end()) id = known->second;
      if (!id)
        if (auto known = by_name.find(s.name); known != by_name.end()) id = known->second;
      places.push_back(std::move(id));
    }
  }
  return out;
}

// The files holding each level (by id) among the masters.
std::map<std::string, std::set<std::string>> level_holders(const LevelPlaces& places) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [file, ids] : places)
    for (const auto& id : ids)
      if (id) out[*id].insert(file);
  return out;
}

// The text of the level section at `place` among the level sections of
// `text`, from its heading to the next (none: no such section).
std::optional<std::string> level_section(std::string_view text, std::size_t place) {
  std::size_t at = 0;
  for (const auto& span : compile::section_spans(text)) {
    if (span.component) continue;
    if (at++ == place) return std::string(text.substr(span.start, span.end - span.start));
  }
  return std::nullopt;
}

// The section of the level `id` as a master holds it now (the file the
// index gives first, else the first that holds it): all export_level reads
// of a master is that level's own json block, never one of another level
// or among the notes.
std::optional<std::string> own_section(const std::string& id, const std::optional<std::string>& indexed,
                                       const std::map<std::string, const MasterText*>& old, const LevelPlaces& places) {
  auto in = [&](const std::string& file) -> std::optional<std::string> {
    const auto m = old.find(file);
    const auto p = places.find(file);
    if (m == old.end() || !m->second->text || p == places.end()) return std::nullopt;
    const auto at = std::find(p->second.begin(), p->second.end(), std::optional<std::string>(id));
    if (at == p->second.end()) return std::nullopt;
    return level_section(*m->second->text, static_cast<std::size_t>(at - p->second.begin()));
  };
  if (indexed)
    if (auto s = in(*indexed)) return s;
  for (const auto& [file, ids] : places)
    if (auto s = in(file)) return s;
  return std::nullopt;
}

// The master text a compile reads once `plan` is carried out: the masters
// as the compile lists them (in name order), each as the plan writes it or
// as it stands, joined as the compile joins them; nullopt when one of them
// was not read here as UTF-8 text.
std::optional<std::string> text_after_save(const fsx::Dir& levels, const std::map<std::string, const MasterText*>& old,
                                           const SavePlan& plan,
                                           std::vector<std::pair<std::string, std::string>>* files = nullptr,
                                           std::vector<compile::MasterFile>* starts = nullptr) {
  std::set<std::string> removed;
  for (const auto& r : plan.removals) removed.insert(r.name);
  std::map<std::string, const std::string*> texts;
  for (const auto& name : fsx::names_at(levels)) {
    if (!project::is_master_file_name(name) || removed.count(name)) continue;
    if (auto m = old.find(name); m != old.end()) {
      if (!m->second->text) return std::nullopt;
      texts[name] = &*m->second->text;
      continue;
    }
    const fsx::Kind kind = fsx::kind_at(levels, name);
    if (kind == fsx::Kind::file || kind == fsx::Kind::link) return std::nullopt;  // a master not read here
  }
  for (const auto& w : plan.writes) texts[w.name] = &w.text;
  std::string joined;
  for (const auto& [name, text] : texts) {
    std::string_view t = *text;
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    const std::size_t at = compile::join_master_text(joined, t);
    if (starts) starts->push_back({name, at});
    if (files) files->emplace_back(name, std::string(t));
  }
  return joined;
}

// The copy of the last compile record the database keeps (`kept`), cut to
// the levels whose text a compile of the masters as they stand (`now`)
// fingerprints as it records them (and their ids); empty when there is no
// copy, a master is not read here or a compile would refuse the text.
compile::CompiledIndex record_kept_in_database(const std::optional<compile::CompiledIndex>& kept,
                                               const std::optional<compile::CompilePreview>& now) {
  compile::CompiledIndex out;
  if (!kept || kept->levels.empty() || !now) return out;
  const std::set<std::pair<std::string, std::uint64_t>> recorded(kept->levels.begin(), kept->levels.end());
  for (const auto& level : now->record.levels) {
    if (!recorded.count(level)) continue;
    out.levels.push_back(level);
    if (auto id = kept->ids.find(level.first); id != kept->ids.end()) out.ids.insert(*id);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> index_master_files(const std::filesystem::path& levels_dir) {
  try {
    return index_of(read_masters(fsx::open_root(levels_dir), levels_dir.parent_path()));
  } catch (const Error&) {
    return {};
  }
}

namespace {

// What master_file_name picks a name from, kept through a save of many
// levels: the folder's masters by their leading number (each number's in
// folder order), the names the index knows and the names given so far.
class FileNames {
public:
  FileNames(const std::vector<std::string>& folder, const std::map<std::string, std::string>& index,
            const std::vector<std::string>& assigned)
      : index_(index), assigned_(assigned.begin(), assigned.end()) {
    for (const auto& name : folder)
      if (const auto n = leading_number(name)) by_number_[*n].push_back(&name);
    for (const auto& [id, name] : index) indexed_.insert(name);
  }
  void assign(const std::string& name) { assigned_.insert(name); }
  std::string name_for(std::uint32_t ordinal, std::uint32_t width, const std::string& level_id,
                       const std::string& level_name) const {
    std::string number = std::to_string(ordinal);
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    // Number, "-", stem and ".md" within the longest file name.
    const std::size_t room = kMaxFileNameBytes > number.size() + 4 ? kMaxFileNameBytes - number.size() - 4 : 1;
    std::string candidate = number + "-" + cut_stem(project::sanitize_file_stem(level_name), room) + ".md";
    if (index_.count(level_id)) return candidate;
    // A master of that number written as the level's is (its width), which
    // sorts where the level stands: "005-x.md" sorts before "01-y.md".
    if (auto same = by_number_.find(ordinal); same != by_number_.end())
      for (const std::string* name : same->second)
        if (!assigned_.count(*name) && !indexed_.count(*name) && name->starts_with(number + "-")) return *name;
    return candidate;
  }

private:
  const std::map<std::string, std::string>& index_;
  std::map<std::uint32_t, std::vector<const std::string*>> by_number_;
  std::set<std::string> indexed_;
  std::set<std::string> assigned_;
};

// The levels the last compile wrote (their rows and frame models then
// correspond object by object), by id: those the record names. The record
// names a level by its name, so of levels that share one it names one only:
// the others are the levels of that name that agreed with their text (known
// by the name their text gives them, as `now`, a preview of a compile of the
// masters as they stand, places them). Without a record (`compiled_before`),
// a level of the compiler's id form that agreed with its text.
std::set<std::string> compiled_levels(const std::vector<store::Canvas>& stored, const compile::CompiledIndex& record,
                                      const compile::LevelBases& bases,
                                      const std::optional<compile::CompilePreview>& now, bool compiled_before) {
  std::set<std::string> out;
  for (const auto& [name, id] : record.ids) out.insert(id);
  std::map<std::string, int> recorded;
  for (const auto& [name, fingerprint] : record.levels) ++recorded[name];
  std::map<std::string, std::string> text_name;  // id → the name its text gives it
  if (now)
    for (std::size_t i = 0; i < now->ids.size() && i < now->record.levels.size(); ++i)
      text_name.emplace(now->ids[i], now->record.levels[i].first);
  for (const auto& c : stored) {
    const auto named = text_name.find(c.id);
    const std::string name = named != text_name.end() ? named->second : project::name_read_back(1, c.name);
    if (bases.has(c.id) && ((compiled_before && text::starts_with(c.id, "lv_c")) || recorded[name] > 1))
      out.insert(c.id);
  }
  return out;
}

// Text of the master `master` that belongs to no level went with the level
// `level` (its name) into `file`.
std::string carried_notes_warning(const std::string& master, const std::string& level, const std::string& file) {
  return fmt::format("「{}/{}」里不属于哪一关的文字（文件开头的标题、说明，或编辑器里删掉的关卡留下的注释）随关卡「{}」写进了「{}/{}」",
                     project::kLevelsDir, text::to_valid_utf8_lossy(master),
                     text::to_valid_utf8_lossy(project::heading_name(level)), project::kLevelsDir,
                     text::to_valid_utf8_lossy(file));
}

// What the text cannot say of a level's name that its heading shortens.
std::optional<std::string> shortened_name_warning(std::uint32_t ordinal, const std::string& name) {
  const std::string read = project::name_read_back(ordinal, name);
  if (read == name) return std::nullopt;
  return fmt::format("关卡「{}」的名字在正本标题里写不全，标题读回来是「{}」：库里仍叫原名，"
                     "等正本里这一关被改过、按正本重建时它会改叫「{}」",
                     text::to_valid_utf8_lossy(project::heading_name(name)), read, read);
}

// The stored levels, in their order. Levels that share a place (a level
// made in the editor stands at 0 beside the first) are first given places
// of their own in the order the save writes them (the same order): the
// compile of the masters the save writes then moves no level.
std::vector<store::Canvas> levels_in_places_of_their_own(store::Pool& pool) {
  std::vector<store::Canvas> stored = store::list_canvases(pool);
  std::stable_sort(stored.begin(), stored.end(),
                   [](const store::Canvas& a, const store::Canvas& b) { return a.ord < b.ord; });
  bool own = true;
  for (std::size_t k = 1; k < stored.size() && own; ++k) own = stored[k - 1].ord < stored[k].ord;
  if (own) return stored;
  for (std::size_t k = 0; k < stored.size(); ++k)
    if (stored[k].ord != static_cast<std::int64_t>(k)) {
      store::set_canvas_ord(pool, stored[k].id, static_cast<std::int64_t>(k));
      stored[k].ord = static_cast<decltype(stored[k].ord)>(k);
    }
  return stored;
}

// An exit of the level that the save wrote without a target (the level it
// led to is gone) is gone from its row too: a compile that keeps the row
// then plays on as the text says. Whether the row changed.
bool clear_exits_to_gone_levels(store::Pool& pool, const std::string& id, const NamesMap& level_names) {
  auto row = store::get_canvas(pool, id);
  if (!row) return false;
  bool changed = false;
  for (auto* target : {&row->next_level_id, &row->on_win_level_id, &row->on_lose_level_id})
    if (*target && **target != row->id && !level_names.count(**target) && (*target)->rfind('@', 0) != 0) {
      target->reset();
      changed = true;
    }
  if (changed) store::upsert_canvas(pool, *row);
  return changed;
}

// What the text cannot say of an object of another level shown on the level
// `shown_on`: the link goes once the object's level is rebuilt.
std::string shared_object_warning(const NamesMap& level_names, const std::string& shown_on, const store::Instance& inst) {
  auto origin = level_names.find(inst.canvas_id);
  const std::string origin_name = text::to_valid_utf8_lossy(origin != level_names.end() ? origin->second : inst.canvas_id);
  return fmt::format(
      "关卡「{}」({},{}) 摆的是关卡「{}」的对象：正本写不出关卡之间共用的对象（只在库里），编译重建关卡「{}」时这里就不再有它",
      level_names.at(shown_on), inst.pos_x, inst.pos_y, origin_name, origin_name);
}

// The media resources by id, with the names two of them share (a sound of
// such a name is written by its id).
struct Resources {
  NamesMap names;
  NameSet duplicates;
};
Resources resources_of(store::Pool& pool) {
  Resources out;
  std::map<std::string, std::size_t> name_counts;
  try {
    for (const auto& r : store::list_resources(pool)) {
      out.names[r.id] = r.name;
      ++name_counts[r.name];
    }
  } catch (const Error&) {
    out.names.clear();
    name_counts.clear();
  }
  out.duplicates = duplicate_names(name_counts);
  return out;
}

// The bases once a save wrote the levels `written` from their rows into the
// text that `next` previews (none: the text does not compile, its
// fingerprints are not known): each written level agrees with its text (in
// part where the save said what it could not write of it, `partial`); a
// base whose level neither the database (`stored`) nor that text holds goes.
std::string bases_after_save(store::Pool& pool, compile::LevelBases bases, const std::vector<std::string>& written,
                             const std::set<std::string>& partial, const std::set<std::string>& stored,
                             const std::optional<compile::CompilePreview>& next) {
  std::map<std::string, std::uint64_t> text_of;
  std::map<std::string, const compile::LevelSource*> where;
  if (next)
    for (std::size_t i = 0; i < next->ids.size() && i < next->record.levels.size(); ++i) {
      text_of.emplace(next->ids[i], next->record.levels[i].second);
      if (next->sources.size() == next->ids.size()) where.emplace(next->ids[i], &next->sources[i]);
    }
  const std::set<std::string> wrote(written.begin(), written.end());
  for (const auto& id : written) {
    const auto text = text_of.find(id);
    const auto at = where.find(id);
    bases.agree(pool, id, text == text_of.end() ? std::nullopt : std::optional<std::uint64_t>(text->second), {},
                partial.count(id) > 0, at == where.end() ? std::nullopt : std::optional(*at->second));
  }
  // A level the save did not write whose text is as at its base stands
  // where the text now has it.
  for (const auto& [id, at] : where)
    if (!wrote.count(id) && bases.has(id) && !bases.text_changed(id, text_of.at(id))) bases.moved(id, *at);
  if (next)
    for (const auto& id : bases.ids())
      if (!stored.count(id) && !text_of.count(id)) bases.erase(id);
  return bases.json();
}

// Of the levels the save writes (`file_of` set), those whose section
// carries their id: one the text would not tell apart by its name (another
// level of the text as it will stand, those of the masters it keeps
// (`kept`) included, reads back as its name), and one an exit is written to
// by its id. Whatever is added, renamed or moved later, the text still
// names them.
std::vector<std::size_t> levels_written_with_ids(const std::vector<store::Canvas>& levels,
                                                 const std::vector<std::optional<std::string>>& file_of,
                                                 const std::set<std::string>& kept,
                                                 const std::map<std::string, const MasterText*>& old,
                                                 const NamesMap& level_names) {
  std::map<std::string, std::size_t> names_in_text;
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (file_of[i]) ++names_in_text[project::name_read_back(1, levels[i].name)];
  for (const auto& name : kept)
    if (auto m = old.find(name); m != old.end() && m->second->text)
      for (const auto& sec : compile::split_master(*m->second->text))
        if (!sec.component) ++names_in_text[sec.name];
  const std::set<std::string> named_by_id = levels_exits_name_by_id(levels, level_names);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (file_of[i] &&
        (names_in_text[project::name_read_back(1, levels[i].name)] > 1 || named_by_id.count(levels[i].id)))
      out.push_back(i);
  return out;
}

// The section of a component as a master writes it, from its stored
// payload (its parts' cells and the abilities of their elements); none
// where the payload does not read as one, or the name could not be read
// back from a heading.
std::optional<std::string> component_section(const std::string& name, const nlohmann::json& payload,
                                              const KindsMap& kinds) {
  if (name.empty() || name.find("\u00B7") != std::string::npos || name.find('\n') != std::string::npos ||
      text::trim(name) != name)
    return std::nullopt;
  const auto parts = payload.find("parts");
  if (parts == payload.end() || !parts->is_array() || parts->empty()) return std::nullopt;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : *parts) {
    if (!p.is_object()) return std::nullopt;
    const auto dx = p.find("dx"), dy = p.find("dy"), element = p.find("elementId");
    if (dx == p.end() || dy == p.end() || element == p.end() || !dx->is_number_unsigned() ||
        !dy->is_number_unsigned() || !element->is_string() || dx->get<std::uint64_t>() >= UINT32_MAX ||
        dy->get<std::uint64_t>() >= UINT32_MAX)
      return std::nullopt;
    const auto kind = kinds.find(element->get<std::string>());
    if (kind == kinds.end() || kind->second == "STATIC") return std::nullopt;
    out.push_back(nlohmann::json{{"at", nlohmann::json::array({dx->get<std::uint64_t>(), dy->get<std::uint64_t>()})},
                                 {"element", kind->second}});
  }
  return "## 组合 · " + name + "\n\n```json\n" + tavik::json::dump(nlohmann::json{{"parts", out}}) + "\n```\n";
}

// Components the levels of the text place that no master of the text as the
// save leaves it defines (a master holding one deleted by hand): each is
// written back as the database keeps it, after the first level written that
// places it, and named. One that cannot be written refuses the save (Error):
// the text would not compile.
void write_back_components(store::Pool& pool, const fsx::Dir& levels_dir,
                           const std::map<std::string, const MasterText*>& old, SavePlan& plan, const KindsMap& kinds,
                           std::vector<std::string>& warnings) {
  // The components the last compile wrote, by name (none: nothing to do).
  std::map<std::string, nlohmann::json> missing;
  for (const auto& payload : store::list_asset_payloads(pool)) {
    nlohmann::json doc;
    try {
      doc = tavik::json::read<nlohmann::json>(payload);
    } catch (const std::exception&) {
      continue;
    }
    const nlohmann::json* id = member(doc, "id");
    const nlohmann::json* name = member(doc, "name");
    if (!id || !name || !id->is_string() || !name->is_string() || !text::starts_with(id->get<std::string>(), "A_md"))
      continue;
    missing.emplace(name->get<std::string>(), std::move(doc));
  }
  if (missing.empty()) return;
  // Those the text as the save leaves it defines are not missing.
  const auto after = text_after_save(levels_dir, old, plan);
  if (!after) return;  // a master not read: what it defines is not known
  for (const auto& sec : compile::mark_sections(*after))
    if (sec.component) missing.erase(sec.name);
  if (missing.empty()) return;
  std::vector<PlannedWrite*> writes;
  for (auto& w : plan.writes) writes.push_back(&w);
  std::sort(writes.begin(), writes.end(), [](const PlannedWrite* a, const PlannedWrite* b) { return a->name < b->name; });
  for (PlannedWrite* w : writes) {
    std::string added;
    for (const auto& sec : compile::split_master(w->text)) {
      if (sec.component || !sec.block) continue;
      // Only a level whose block names a missing component is read.
      if (std::none_of(missing.begin(), missing.end(),
                       [&](const auto& m) { return sec.block->find(m.first) != std::string::npos; }))
        continue;
      compile::ParsedMaster parsed;
      try {
        parsed = compile::parse_master("## " + sec.title + "\n\n```json\n" + *sec.block + "```\n");
      } catch (const std::exception&) {
        continue;
      }
      std::set<std::string> placed;
      for (const auto& level : parsed.levels) placed.merge(compile::placed_components(level));
      for (const auto& name : placed) {
        const auto m = missing.find(name);
        if (m == missing.end()) continue;
        const auto text = component_section(name, m->second, kinds);
        if (!text)
          throw Error(fmt::format("组合元件「{}」的定义不在正本里了，工程库里存的这个定义写不回正本：这次没有保存，正本没有改动"
                                  "（在正本里用「## 组合 · 名字」重新定义它，或删掉用到它的地方）",
                                  text::to_valid_utf8_lossy(name)));
        added += "\n" + *text;
        warnings.push_back(fmt::format("组合元件「{}」的定义不在正本里了（手动删掉的？）：保存按工程库把它写回了「{}/{}」",
                                       text::to_valid_utf8_lossy(name), project::kLevelsDir,
                                       text::to_valid_utf8_lossy(w->name)));
        missing.erase(m);
      }
    }
    if (!added.empty()) {
      // A fenced block the master leaves open at its end is closed first,
      // so that the definitions after it are read.
      std::string_view own = w->text;
      if (own.starts_with(kByteOrderMark)) own.remove_prefix(kByteOrderMark.size());
      if (const auto close = compile::unclosed_fence(own)) {
        if (!w->text.empty() && w->text.back() != '\n') w->text += '\n';
        w->text += *close + "\n";
      }
    }
    w->text += added;
    if (missing.empty()) return;
  }
}

// The levels a master changed by hand holds, which the save leaves in it
// (written into another file as well, they would be there twice), and the
// levels a kept master's section without an id takes by its place; what
// the editor changed of them is not written, and is named.
std::set<std::string> levels_changed_by_hand(store::Pool& pool, const std::vector<MasterText>& prior,
                                             const Guarded& guarded, const std::map<std::string, std::set<std::string>>& holders,
                                             const PlaceIds& place_ids, const NamesMap& level_names,
                                             const compile::LevelBases& bases, const std::set<std::string>& withheld,
                                             const Saved& saved, const std::set<std::string>& compiled_ids,
                                             std::vector<std::string>& warnings) {
  std::set<std::string> changed_by_hand;
  // The levels a master changed by hand holds stay in it: written into
  // another file as well, they would be there twice. What the editor
  // changed of them since their base is not written, and is named.
  // So do the levels that only masters of bytes the database does not know
  // hold (a master renamed and changed by hand): written into another file
  // as well, they would be there twice.
  for (const auto& [id, files] : holders)
    for (const auto& file : files)
      if ((guarded.changed_by_hand.count(file) ||
           std::all_of(files.begin(), files.end(), [&](const std::string& f) { return guarded.unknown.count(f) > 0; })) &&
          level_names.count(id) && changed_by_hand.insert(id).second &&
          (!bases.has(id) || bases.row_unknown(id) || bases.editor_changed(pool, id)))
        warnings.push_back(fmt::format(
            "关卡「{}」在编辑器里的改动这次没有写进正本：它的正本「{}/{}」上次保存之后被手改过（下次编译按那份正本更新它，编辑器里的这些改动会被覆盖；"
            "要留下编辑器里的改动，先撤掉手改再保存）",
            text::to_valid_utf8_lossy(level_names.at(id)), project::kLevelsDir, text::to_valid_utf8_lossy(file)));
  // A kept master's level written without an id that takes, by its place,
  // the id of a stored level no master holds otherwise (its heading renamed
  // by hand, say) is that level changed by hand: the next compile writes it
  // over that level. Written into another file as well, the level would be
  // there twice.
  {
    for (const auto& m : prior) {
      auto unread = guarded.unread_at.find(m.name);
      if (unread == guarded.unread_at.end() || !m.text) continue;
      const auto& places = place_ids.at(m.name);
      std::size_t place = 0;
      for (const auto& s : compile::split_master(*m.text)) {
        if (s.component) continue;
        const std::size_t at = place++;
        if (!unread->second.count(at) || section_id(s) || at >= places.size() || !places[at]) continue;
        const std::string& id = *places[at];
        if (!level_names.count(id) || holders.count(id) || withheld.count(id) || changed_by_hand.count(id)) continue;
        // Only a level a master held (the last compile read it, or the last
        // save wrote it): one made in the editor since is another level.
        if (!saved.ids.count(id) && !compiled_ids.count(id)) continue;
        changed_by_hand.insert(id);
        std::string text = fmt::format(
            "「{}」里的关卡「{}」没写 id，按它的位置编译时就是工程库里的关卡「{}」（{}，多半是手改了标题）："
            "保存没有把「{}」另写一份，下次编译按这份正本更新它",
            text::to_valid_utf8_lossy(std::string(project::kLevelsDir) + "/" + m.name),
            text::to_valid_utf8_lossy(s.name), text::to_valid_utf8_lossy(level_names.at(id)), id,
            text::to_valid_utf8_lossy(level_names.at(id)));
        if (bases.editor_changed(pool, id))
          text += fmt::format("；它上次保存之后在编辑器里的改动到时会被这份正本覆盖（要留下它们，先把这个文件改回「{}」再保存）",
                              text::to_valid_utf8_lossy(level_names.at(id)));
        warnings.push_back(std::move(text));
      }
    }
  }
  return changed_by_hand;
}

// Each level's file, named before any is written (a level withheld or
// changed by hand gets none): a level's place in the text as it will stand
// (the kept masters' levels counted) is then known when it is written.
std::vector<std::optional<std::string>> files_of_levels(const std::vector<store::Canvas>& levels,
                                                        const std::set<std::string>& withheld,
                                                        const std::set<std::string>& changed_by_hand,
                                                        const Guarded& guarded, std::uint32_t width,
                                                        FileNames& file_names, std::vector<std::string>& assigned) {
  std::vector<std::optional<std::string>> file_of(levels.size());
  std::uint32_t ordinal = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    ++ordinal;
    const auto& level = levels[i];
    if (withheld.count(level.id) || changed_by_hand.count(level.id)) continue;
    std::string name = file_names.name_for(ordinal, width, level.id, level.name);
    if (guarded.names.count(name)) name = unguarded_name(name, guarded.names, assigned);
    assigned.push_back(name);
    file_names.assign(name);
    file_of[i] = std::move(name);
  }
  return file_of;
}

// The id a compile gives each written level by its place ("" where the
// level is to be written with its own id; none where not known).
std::vector<std::optional<std::string>> ids_by_place(const std::vector<store::Canvas>& levels,
                                                     const std::vector<std::optional<std::string>>& file_of,
                                                     const Guarded& guarded,
                                                     const std::map<std::string, const MasterText*>& old,
                                                     const std::set<std::string>& made_in_editor,
                                                     const NamesMap& level_names) {
  std::vector<std::optional<std::string>> derived_of(levels.size());
  std::vector<std::optional<std::uint32_t>> place_of(levels.size());
  std::map<std::string, std::optional<std::size_t>> files;  // in name order: the written level, or a kept master
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (file_of[i]) files[*file_of[i]] = i;
  for (const auto& name : guarded.names) files.emplace(name, std::nullopt);
  std::set<std::string> claimed;  // ids the kept masters' levels give themselves
  std::uint32_t place = 0;
  bool known = true;
  for (const auto& [name, written] : files) {
    if (written) {
      if (known) place_of[*written] = place;
      ++place;
      continue;
    }
    auto m = old.find(name);
    if (m == old.end() || !m->second->text) {
      known = false;
      continue;
    }
    for (const auto& s : compile::split_master(*m->second->text)) {
      if (s.component) continue;
      ++place;
      if (auto id = section_id(s)) claimed.insert(*id);
    }
  }
  // A level made in the editor is written with its id: a compile gives no
  // level of the text the row of an editor level by its place.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (!place_of[i]) continue;
    std::string derived = fmt::format("lv_c{}", *place_of[i]);
    derived_of[i] = claimed.count(derived) || made_in_editor.count(levels[i].id) ? std::string() : std::move(derived);
  }
  for (const std::size_t i : levels_written_with_ids(levels, file_of, guarded.names, old, level_names))
    derived_of[i] = std::string();
  return derived_of;
}

// The record after the save, for the levels of the kept masters the
// database has not read: each gets a fingerprint no text has (the next
// compile compiles it, and a save still counts it not read), and is not
// among the levels by name, but where it is a stored level changed by hand.
void mark_unread_levels(compile::CompiledIndex& record, const std::vector<std::pair<std::string, std::string>>& files,
                        const Guarded& guarded, const std::set<std::string>& changed_by_hand) {
  if (guarded.unread_at.empty()) return;
  std::size_t at = 0;  // the first level of the next file in the record
  std::set<std::string> unread_names, read_names;
  for (const auto& [name, file_text] : files) {
    auto unread = guarded.unread_at.find(name);
    std::size_t place = 0;
    for (const auto& s : compile::split_master(file_text)) {
      if (s.component) continue;
      if (at < record.levels.size()) {
        auto& [level_name, fingerprint] = record.levels[at];
        if (unread != guarded.unread_at.end() && unread->second.count(place)) {
          fingerprint = compile::kUnreadFingerprint;
          unread_names.insert(level_name);
        } else {
          read_names.insert(level_name);
        }
      }
      ++at;
      ++place;
    }
  }
  // A kept level that is a stored level changed by hand keeps that
  // level's id: the next compile writes it there.
  for (const auto& name : unread_names) {
    if (read_names.count(name)) continue;
    if (auto id = record.ids.find(name); id != record.ids.end() && changed_by_hand.count(id->second))
      continue;
    record.ids.erase(name);
  }
}

// The masters' bytes as the save leaves them.
std::string states_after_save(const std::vector<MasterText>& prior, const SavePlan& plan,
                              const compile::LevelDigests& master_states, const Guarded& guarded) {
  compile::LevelDigests states;
  std::set<std::string> removed;
  for (const auto& r : plan.removals) removed.insert(r.name);
  for (const auto& m : prior) {
    if (removed.count(m.name) || !m.bytes || !text::starts_with(m.state, "file:")) continue;
    // A master kept as changed by hand, which no compile read, keeps the
    // bytes recorded before: it still counts as changed (the next save
    // keeps it again) until a compile reads it.
    const auto before = master_states.find(m.name);
    // One added by hand whose levels the save did not read is not one the
    // save left: it stays unknown until a compile reads it.
    if (before == master_states.end() && guarded.unread_at.count(m.name)) continue;
    states[m.name] = guarded.changed_by_hand.count(m.name) && before != master_states.end() ? before->second : m.state;
  }
  for (const auto& w : plan.writes) states[w.name] = file_state(w.text);
  return compile::level_digests_json(states);
}

// The levels the save writes, by id and by the name their headings read
// back (its kSavedIdsKey row).
std::string saved_ids_of(const std::vector<store::Canvas>& levels) {
  nlohmann::json ids = nlohmann::json::array(), names = nlohmann::json::array();
  for (const auto& level : levels) {
    ids.push_back(level.id);
    names.push_back(project::name_read_back(1, level.name));
  }
  return tavik::json::dump(nlohmann::json{{"ids", ids}, {"names", names}});
}

// Objects of other levels shown on a level: the text holds each object on
// its own level only. A compile that rebuilds the object's level keeps the
// link where it gives that level an object of the same kind on the same
// cell again (the object as the text writes it), and drops it otherwise,
// which is named.
void shared_objects_dropped(const std::vector<std::pair<std::string, store::Instance>>& shown_elsewhere,
                            const std::map<std::string, std::optional<RebuiltCells>>& rebuilt, const KindsMap& kinds,
                            const NamesMap& level_names, std::vector<std::string>& warnings) {
  for (const auto& [shown_on, inst] : shown_elsewhere) {
    const auto& own = rebuilt.at(inst.canvas_id);
    const auto kind = kinds.find(inst.element_id);
    if (own && kind != kinds.end() &&
        (own->count({kind->second, inst.pos_x, inst.pos_y}) || own->count({"*", inst.pos_x, inst.pos_y})))
      continue;
    warnings.push_back(shared_object_warning(level_names, shown_on, inst));
  }
}

// What each planned write replaces (its state before). A file can be
// written only where a file, a link (replaced, never written through) or
// nothing stands.
void note_what_writes_replace(const fsx::Dir& levels_dir, const std::map<std::string, const MasterText*>& old,
                              SavePlan& plan) {
  for (auto& w : plan.writes) {
    const fsx::Kind kind = fsx::kind_at(levels_dir, w.name);
    if (kind != fsx::Kind::none && kind != fsx::Kind::file && kind != fsx::Kind::link)
      throw Error(fmt::format("无法写入 {}/{}：同名的不是文件", project::kLevelsDir, w.name));
    auto m = old.find(w.name);
    w.before = m != old.end() && !m->second->state.empty() ? m->second->state : entry_state(levels_dir, w.name);
  }
}

}  // namespace

std::string master_file_name(const std::vector<std::string>& folder,
                             const std::map<std::string, std::string>& index,
                             const std::vector<std::string>& assigned, std::uint32_t ordinal,
                             std::uint32_t width, const std::string& level_id,
                             const std::string& level_name) {
  return FileNames(folder, index, assigned).name_for(ordinal, width, level_id, level_name);
}

MasterExportReport export_masters(store::Pool& pool, const std::filesystem::path& project_dir) {
  MasterExportReport report;
  KindsMap kinds = element_kinds(store::list_elements(pool));

  const fsx::Dir levels_dir =
      fsx::open_dir_within(project_dir, project_dir / project::u8path(project::kLevelsDir), true);

  std::map<std::string, std::string> index;
  const auto prior = read_masters(levels_dir, project_dir);
  std::vector<std::string> folder;
  for (const auto& m : prior) folder.push_back(m.name);
  index = index_of(prior);

  std::vector<store::Canvas> levels;
  std::set<std::string> level_ids;
  const std::vector<store::Canvas> stored = levels_in_places_of_their_own(pool);
  for (auto c : stored) {
    level_ids.insert(c.id);
    // The untouched first level of a new project stays out of the master
    // text unless a master holds it: the first compile replaces it.
    if (c.id == "cv1" && !index.count(c.id) && compile::untouched_first_level(pool, c)) {
      report.warnings.push_back(
          fmt::format("关卡「{}」是新工程里没动过的空关卡：没有写进正本（下次编译时会被正本里的关卡取代）",
                      text::to_valid_utf8_lossy(project::heading_name(c.name))));
      continue;
    }
    levels.push_back(std::move(c));
  }

  // Masters the save must leave as they are: a file that holds a level the
  // database has not read (written by hand since the last compile, or before
  // the first), and a file that holds no level this program can read.
  const compile::LoadedRecord loaded = compile::load_compiled_record(project_dir);
  std::map<std::string, const MasterText*> old;
  for (const auto& m : prior) old[m.name] = &m;
  // Without a usable record, the copy of the last one the database keeps
  // stands in for it, for the levels whose text is still as it records
  // them; a level changed by hand since is known by its id or name alone.
  const std::optional<compile::CompiledIndex> kept_copy =
      loaded.found ? std::nullopt : compile::stored_compiled_record(pool);
  // What a compile of the masters as they stand does (none where one does
  // not read or the compile would refuse them).
  std::vector<compile::MasterFile> standing_starts;
  const auto standing = text_after_save(levels_dir, old, SavePlan{}, nullptr, &standing_starts);
  const auto now = standing ? compile::preview_compile(pool, *standing, project_dir, &standing_starts) : std::nullopt;
  const compile::CompiledIndex stand_in = loaded.found ? compile::CompiledIndex{} : record_kept_in_database(kept_copy, now);
  const compile::CompiledIndex& record = loaded.found ? loaded.index : stand_in;
  // A record gone (or its state folder) where the database was compiled
  // or saved before is said as an unusable one is.
  std::optional<std::string> unusable = loaded.unusable;
  if (!loaded.found && !unusable && kept_copy) unusable = "不见了";
  if (unusable)
    report.warnings.push_back(compile::record_unusable_note(*unusable) +
                              (stand_in.levels.empty()
                                   ? "：正本里的关卡按 id、再按名字对上工程库里的关卡"
                                   : "：正本里没改过的关卡按工程库里存的上次编译记录、其余的按 id、再按名字对上工程库里的关卡"));
  // Without a record, a database a compile has written knows the masters'
  // levels by their names too (one never compiled holds none of them).
  ByName by_name;
  const bool compiled_before = !loaded.found && store::get_meta(pool, "compiler_version").has_value();
  if (compiled_before) by_name = levels_by_name(stored);
  const Saved saved = compile::stored_saved_levels(pool).value_or(Saved{});
  std::map<std::string, std::string> stored_names;  // id → name as its heading reads back
  for (const auto& c : stored) stored_names.emplace(c.id, project::name_read_back(1, c.name));
  // Each level's base: what the editor changed since it last agreed with
  // its text.
  compile::LevelBases bases = compile::LevelBases::load(pool, record);
  // The masters' bytes as the last compile read them or the last save left
  // them (none where no compile read master files).
  const compile::LevelDigests master_states = compile::stored_level_digests(pool, compile::kMasterStatesKey);
  const PlaceIds place_ids = ids_as_compiled(prior, level_ids, compile::known_levels(stored, record, bases, master_states),
                                             bases, now ? &now->ids : nullptr);
  const ByPlace by_place{place_ids, stored_names};
  const Guarded guarded =
      guarded_masters(prior, level_ids, saved, record, by_name, by_place, master_states, bases.made_in_editor(stored));
  for (const auto& w : guarded.warnings) report.warnings.push_back(w);
  std::stable_sort(levels.begin(), levels.end(),
                   [](const store::Canvas& a, const store::Canvas& b) { return a.ord < b.ord; });
  const std::set<std::string> withheld = levels_of_unreadable_masters(prior, levels, saved, record);

  NamesMap level_names;
  for (const auto& l : levels) level_names[l.id] = l.name;
  const LevelPlaces places = level_places(prior, record, by_name, by_place, guarded.unread_at);
  const auto holders = level_holders(places);

  std::set<std::string> compiled_ids = compiled_levels(stored, record, bases, now, compiled_before);
  // Without a record file, the copy the database keeps names the levels its
  // last compile or save wrote, those whose masters are gone since included.
  if (kept_copy)
    for (const auto& [name, id] : kept_copy->ids)
      if (level_ids.count(id)) compiled_ids.insert(id);
  const std::set<std::string> changed_by_hand = levels_changed_by_hand(
      pool, prior, guarded, holders, place_ids, level_names, bases, withheld, saved, compiled_ids, report.warnings);
  // Without a record, the levels a master holds in a database a compile
  // has written were written by it too.
  if (compiled_before)
    for (const auto& [id, files] : holders) compiled_ids.insert(id);
  std::uint32_t width = static_cast<std::uint32_t>(std::to_string(std::max<std::size_t>(levels.size(), 1)).size());
  width = std::max<std::uint32_t>(width, 2);

  const Resources resources = resources_of(pool);

  // Every file is planned (its name and text) before any is written, so a
  // level that cannot be exported or named leaves the folder as it was.
  SavePlan plan;
  // A guarded file is never given to a level.
  std::vector<std::string> assigned(guarded.names.begin(), guarded.names.end());
  FileNames file_names(folder, index, assigned);
  std::set<std::string> kept(guarded.names.begin(), guarded.names.end());
  // A master → the files its levels are written to now.
  std::map<std::string, std::vector<std::string>> moved;
  // Objects of other levels shown on a level (level id, object row), and
  // for the levels that own them (by id) the ids of the object rows a
  // compile of their text gives them.
  std::vector<std::pair<std::string, store::Instance>> shown_elsewhere;
  for (const auto& level : levels)
    for (auto& inst : store::list_instances(pool, level.id))
      if (inst.canvas_id != level.id) shown_elsewhere.emplace_back(level.id, std::move(inst));
  std::map<std::string, std::optional<RebuiltCells>> rebuilt;
  for (const auto& [shown_on, inst] : shown_elsewhere) rebuilt.emplace(inst.canvas_id, std::nullopt);
  const std::vector<std::optional<std::string>> file_of =
      files_of_levels(levels, withheld, changed_by_hand, guarded, width, file_names, assigned);
  // The id a compile gives each written level by its place: where the
  // level's own differs (a kept master before it, a level withheld), or a
  // kept master's level takes that id for itself, the level is written with
  // its id, so that the next compile gives every level its own row. Not
  // known after a kept master that does not read (its levels not counted).
  const std::vector<std::optional<std::string>> derived_of =
      ids_by_place(levels, file_of, guarded, old, bases.made_in_editor(stored), level_names);

  std::vector<std::string> written;  // the levels written from their rows
  std::vector<WrittenLevel> sections;  // and their sections, by file
  std::set<std::string> skipped;     // the levels left out, whose text stays as it is
  std::set<std::string> partial;     // of those, the ones the save said it could not write all of
  std::map<std::string, compile::LevelSource> placed;  // where each of those stands in the text then
  std::uint32_t ordinal = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& level = levels[i];
    ++ordinal;
    if (changed_by_hand.count(level.id)) continue;  // named above
    if (withheld.count(level.id)) {
      // Written into another file, it would be there twice once its master
      // reads again: it stays in the database and the file as they are.
      std::string files;
      for (const auto& m : prior)
        if (!m.text)
          files += fmt::format("{}「{}」", files.empty() ? "" : "、",
                               text::to_valid_utf8_lossy(std::string(project::kLevelsDir) + "/" + m.name));
      report.warnings.push_back(fmt::format(
          "关卡「{}」不在读得出的正本里，应当就在读不出的{}里：这次没有把它写进别的文件（免得编译时出现两份），"
          "它在库里的改动还没进正本，让那个文件能读之后再保存一次",
          text::to_valid_utf8_lossy(project::heading_name(level.name)), files));
      continue;
    }
    std::optional<std::string> existing;
    if (auto it = index.find(level.id); it != index.end()) existing = it->second;
    const std::optional<std::string> existing_text = own_section(level.id, existing, old, places);
    const std::size_t said = report.warnings.size();
    auto out = export_level(pool, level, kinds, level_names, resources.names, resources.duplicates, report.warnings,
                            ordinal, existing_text, compiled_ids.count(level.id) > 0, derived_of[i]);
    report.audio_clips += out.audio_entries;
    const std::string& name = *file_of[i];
    if (out.section) {
      clear_exits_to_gone_levels(pool, level.id, level_names);
      if (auto r = rebuilt.find(level.id); r != rebuilt.end())
        r->second = rebuilt_cells(*out.section);
      if (auto w = shortened_name_warning(ordinal, level.name)) report.warnings.push_back(std::move(*w));
      if (report.warnings.size() > said) partial.insert(level.id);
      // A level the masters held that none holds now (its master removed
      // by hand) is written back, and said.
      if (!holders.count(level.id) &&
          (saved.ids.count(level.id) || (compiled_ids.count(level.id) && !master_states.empty())))
        report.warnings.push_back(fmt::format(
            "关卡「{}」的正本不在了（手动删掉的？）：保存按工程库把它写回了「{}/{}」；不要这一关的话在编辑器里删掉它再保存",
            text::to_valid_utf8_lossy(project::heading_name(level.name)), project::kLevelsDir,
            text::to_valid_utf8_lossy(name)));
      plan.writes.push_back({name, *out.section, "", {}});
      sections.push_back({level.id, name, *out.section});
      written.push_back(level.id);
      report.files.push_back(std::string(project::kLevelsDir) + "/" + name);
      if (auto holding = holders.find(level.id); holding != holders.end())
        for (const auto& from : holding->second)
          if (from != name && std::find(moved[from].begin(), moved[from].end(), name) == moved[from].end())
            moved[from].push_back(name);
    } else {
      skipped.insert(level.id);
      // A skipped level keeps the file that holds it, whatever its name.
      if (existing && !guarded.names.count(*existing)) kept.insert(*existing);
    }
    kept.insert(name);
  }

  // Every other text of the masters the save rewrites or removes stays
  // (layout.hpp): what no file of its master keeps is kept apart, outside
  // the levels folder.
  {
    std::set<std::string> targets;
    for (const auto& w : plan.writes) targets.insert(w.name);
    std::vector<FoundMaster> found;
    for (const auto& m : prior) {
      if (!m.text || (kept.count(m.name) && !targets.count(m.name))) continue;
      const auto at = places.find(m.name);
      found.push_back({m.name, *m.text, m.bom ? kByteOrderMark : std::string_view(),
                       at == places.end() ? std::vector<std::optional<std::string>>() : at->second});
    }
    MasterLayout layout = lay_out_masters(found, sections, skipped);
    // Where each written level stands in its file.
    for (const auto& w : sections) {
      const auto own = compile::level_sources_of(w.section, w.file);
      if (own.empty()) continue;
      const auto in_file = compile::level_sources_of(layout.texts.at(w.file), w.file);
      const auto at = std::find_if(in_file.begin(), in_file.end(), [&](const compile::LevelSource& s) {
        return s.name == own.front().name && s.digest == own.front().digest;
      });
      placed.emplace(w.id, at != in_file.end() ? *at : own.front());
    }
    for (auto& w : plan.writes) w.text = std::move(layout.texts.at(w.name));
    for (const auto& c : layout.carried)
      report.warnings.push_back(carried_notes_warning(c.master, level_names.at(c.level), c.file));
    for (const auto& m : prior) {
      if (kept.count(m.name)) continue;
      if (auto t = layout.texts.find(m.name); t != layout.texts.end()) {
        // No level is written into it; what else it holds stays (written
        // again only where that changed).
        if (!m.bytes || t->second != *m.bytes) plan.writes.push_back({m.name, t->second, m.state, moved[m.name]});
        continue;
      }
      plan.removals.push_back({m.name, m.state, moved[m.name]});
      report.removed.push_back(m.name);
      if (auto apart = layout.apart.find(m.name); apart != layout.apart.end())
        plan.notes.push_back({m.name, std::move(apart->second)});
    }
  }

  // A level's file that held other levels too gives them up to their files.
  for (auto& w : plan.writes)
    if (auto to = moved.find(w.name); to != moved.end()) w.moved_to = to->second;

  shared_objects_dropped(shown_elsewhere, rebuilt, kinds, level_names, report.warnings);

  note_what_writes_replace(levels_dir, old, plan);
  // The levels the save leaves in the text from the database: written, or
  // kept in the file that holds them. One it neither writes nor finds in a
  // master it reads (its only master changed by hand, say) is none of them:
  // once that master is gone, the level is not one a master held.
  {
    std::vector<store::Canvas> in_text;
    const std::set<std::string> wrote(written.begin(), written.end());
    for (const auto& level : levels)
      if (wrote.count(level.id) || skipped.count(level.id)) in_text.push_back(level);
    plan.saved_ids = saved_ids_of(in_text);
  }
  // The compile record is to describe the masters as the save writes them,
  // so that the next compile takes none of the save's own changes for edits
  // by hand (and rebuilds nothing the save wrote). Written whether or not a
  // record stood there before: without it the next compile would rebuild
  // every level over the editor's edits since. A level of a kept file that
  // the database has not read is in it with a fingerprint no text has (and
  // not among the levels by name): the next compile compiles it, and a save
  // still counts it not read.
  // The components the levels place are defined in the text.
  write_back_components(pool, levels_dir, old, plan, kinds, report.warnings);
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<compile::CompilePreview> next;
  std::vector<compile::MasterFile> next_starts;
  if (auto text = text_after_save(levels_dir, old, plan, &files, &next_starts))
    next = compile::preview_compile(pool, *text, project_dir, &next_starts, &placed);
  // Each level written agrees with its text as written: its base moves
  // there. A base whose level neither the database nor the text holds goes.
  plan.bases = bases_after_save(pool, bases, written, partial, level_ids, next);
  if (next) {
    mark_unread_levels(next->record, files, guarded, changed_by_hand);
    plan.record = compile::compiled_index_json(next->record);
  }
  plan.states = states_after_save(prior, plan, master_states, guarded);
  // A master whose bytes stay as they are is not written again: a save with
  // nothing to change writes no master.
  std::erase_if(plan.writes, [](const PlannedWrite& w) {
    return text::starts_with(w.before, "file:") && w.before == file_state(w.text);
  });
  const auto kept_apart = carry_out_save(project_dir, levels_dir, plan, pool);
  for (std::size_t i = 0; i < kept_apart.size(); ++i)
    report.warnings.push_back(kept_apart_warning(plan.notes[i].master, kept_apart[i]));
  return report;
}

}  // namespace tavik::export_
