// Names of the master text turned into database ids before any level is
// written: component references, exit targets and sounds, audio clips (with
// audio files imported into the project's media).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/resource.hpp"

namespace tavik::compile {

namespace {

// Ends the compile for a reference that matches no component. The message lists the names that do
// exist, or "(无)" when the map is empty.
[[noreturn]] void unknown_component(const LevelSpec& level, std::string_view name,
                                    const std::map<std::string, std::string>& component_ids) {
  std::vector<std::string> names;
  for (const auto& [n, id] : component_ids) names.push_back(n);  // map order = byte order
  throw Error(fmt::format("关卡「{}」引用的组合元件「{}」不存在；可用：{}（正本里用 `## 元件 · 名字` 先定义）",
                          level.name, name, names.empty() ? std::string("(无)") : fmt::to_string(fmt::join(names, "、"))));
}

// Rewrites one exit in place and does nothing when it is absent. A bad target throws, because the
// level chain would break there, while a missing clip slot or sound only adds a warning and leaves
// the text as written.
void resolve_exit(LevelSpec& level, std::optional<ExitCfg>& exit, const char* kind,
                  const std::set<std::string>& transitions, const std::set<std::string>& slots,
                  const std::map<std::string, std::string>& level_ids_by_name,
                  const std::vector<std::string>& level_names,
                  const std::vector<store::Resource>& resources, CompileReport& report) {
  if (!exit) return;
  if (exit->to) {
    const std::string& to = *exit->to;
    if (!to.empty() && to[0] == '@') {
      // The four "@" targets are checked but kept as text, so exit->to holds either such a word or
      // a level id afterwards. An empty target skips this branch and is looked up as a level name.
      const std::string_view rest = std::string_view(to).substr(1);
      if (rest != "loop" && rest != "stop" && rest != "next" && rest != "prev") {
        throw Error(fmt::format("关卡「{}」的 {} 出口 to 是「{}」：@ 后面只能是 loop / stop / next / prev",
                                level.name, kind, to));
      }
    } else if (transitions.count(to)) {
      // Tested before the id lookup, so a name shared by a transition and an ordinary level is
      // refused and not linked.
      throw Error(fmt::format("关卡「{}」的 {} 出口指向转场片段「{}」：转场不进关卡链，请指向普通关卡",
                              level.name, kind, to));
    } else {
      auto it = level_ids_by_name.find(to);
      if (it == level_ids_by_name.end()) {
        throw Error(fmt::format("关卡「{}」的 {} 出口指向不存在的关卡「{}」；现有：{}", level.name, kind,
                                to, fmt::join(level_names, "、")));
      }
      exit->to = it->second;
    }
  }
  if (exit->ext.clip && !slots.count(*exit->ext.clip)) {
    report.warnings.push_back(
        fmt::format("{}：{} 出口配了转场片段「{}」，但工程里没有这个槽位的转场关卡（播放时会直接跳过）",
                    level.name, kind, *exit->ext.clip));
  }
  if (exit->ext.sfx) {
    const std::string& sfx = *exit->ext.sfx;
    // An id match wins over a name match, and a sound already given by id stays untouched. Among
    // resources with the same name the first in the list is taken.
    const bool by_id = std::any_of(resources.begin(), resources.end(),
                                   [&](const store::Resource& r) { return r.id == sfx; });
    if (!by_id) {
      auto by_name = std::find_if(resources.begin(), resources.end(),
                                  [&](const store::Resource& r) { return r.name == sfx; });
      if (by_name != resources.end()) {
        exit->ext.sfx = by_name->id;
      } else {
        report.warnings.push_back(fmt::format("{}：{} 出口的提示音「{}」在素材库里找不到（先导入素材）",
                                              level.name, kind, sfx));
      }
    }
  }
}

}  // namespace

std::set<std::string> transition_names(const std::vector<LevelSpec>& levels) {
  std::set<std::string> out;
  for (const auto& l : levels)
    if (l.level_type == "TRANSITION") out.insert(l.name);
  return out;
}

// A transition without a slot of its own gets a key derived from its name, so each transition
// level yields a slot that an exit's clip can match.
std::set<std::string> transition_slots(const std::vector<LevelSpec>& levels) {
  std::set<std::string> out;
  for (const auto& l : levels)
    if (l.level_type == "TRANSITION") out.insert(l.slot ? *l.slot : library::transition_slot_key(l.name));
  return out;
}

// Up to 999 the value prints in milliseconds, from 1000 on in seconds with one decimal: 999 gives
// "999ms", 1500 gives "1.5s".
std::string duration_text(const std::optional<std::uint32_t>& ms) {
  if (!ms) return "时长未知";
  if (*ms <= 999) return fmt::format("{}ms", *ms);
  return fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0);
}

// Turns component names into ids in placements, objects and frame cells, changing the levels in
// place. Run it once per set of levels: placements are looked up by name only, so an id left by an
// earlier run would be refused unless it is also a name.
void resolve_components(std::vector<LevelSpec>& levels,
                        const std::map<std::string, std::string>& component_ids) {
  // Lets an "asset:" reference that already carries an id pass unchanged.
  std::set<std::string> known_ids;
  for (const auto& [name, id] : component_ids) known_ids.insert(id);
  for (auto& level : levels) {
    for (auto& placement : level.assets) {
      auto it = component_ids.find(placement.asset);
      if (it == component_ids.end()) unknown_component(level, placement.asset, component_ids);
      placement.asset = it->second;
    }
    // "asset:" references of objects and per-frame cells. A reference that
    // names no component is refused like a placement: it would otherwise
    // point at nothing.
    auto resolve = [&](std::string& element) {
      // The name is tried first and the id second, so a text that is both one component's name and
      // another's id resolves as the name. Elements without the prefix are left alone.
      constexpr std::string_view prefix = "asset:";
      if (element.compare(0, prefix.size(), prefix) != 0) return;
      const std::string name = element.substr(prefix.size());
      auto it = component_ids.find(name);
      if (it != component_ids.end()) {
        element = std::string(prefix) + it->second;
      } else if (!known_ids.count(name)) {
        unknown_component(level, name, component_ids);
      }
    };
    // The objects of one rule share their element text: resolved once.
    SharedText source, resolved;
    for (auto& o : level.objects) {
      if (!o.element.str().starts_with("asset:")) continue;
      // The first "asset:" object always gets through, as source is still empty then. After that a
      // run of objects sharing one text reuses resolved, and a different text in between causes a
      // new lookup.
      if (source.empty() || o.element.identity() != source.identity()) {
        source = o.element;
        // resolve edits its argument, so it works on a copy and the shared text stays as it was.
        std::string element = o.element;
        resolve(element);
        resolved = std::move(element);
      }
      o.element = resolved;
    }
    for (auto& c : level.frame_cells) resolve(c.element);
  }
}

// Resolves the exits of ordinary levels against the whole set. Names and slots are collected
// before the loop, so an exit may point to a level that comes later in the list.
void resolve_exits(std::vector<LevelSpec>& levels,
                   const std::map<std::string, std::string>& level_ids_by_name,
                   const std::vector<std::string>& level_names,
                   const std::vector<store::Resource>& resources, CompileReport& report) {
  const auto transitions = transition_names(levels);
  const auto slots = transition_slots(levels);
  for (auto& level : levels) {
    if (level.level_type == "TRANSITION") {
      // Transitions stand outside the level chain, so their exits are dropped without being
      // checked.
      level.exits = ExitSpec{};
      continue;
    }
    resolve_exit(level, level.exits.end, "end", transitions, slots, level_ids_by_name, level_names,
                 resources, report);
    resolve_exit(level, level.exits.win, "win", transitions, slots, level_ids_by_name, level_names,
                 resources, report);
    resolve_exit(level, level.exits.lose, "lose", transitions, slots, level_ids_by_name,
                 level_names, resources, report);
  }
}

// Gives each clip a resource id, first through its key in the library, then by importing its file.
// The resources list is the caller's and grows with each newly imported entry.
void resolve_audio(std::vector<LevelSpec>& levels, store::Pool& db,
                   const std::optional<std::filesystem::path>& project_dir, bool dry_run,
                   std::vector<store::Resource>& resources, CompileReport& report) {
  namespace fs = std::filesystem;
  for (auto& level : levels) {
    if (!level.audio) continue;
    for (auto& clip : *level.audio) {
      if (!clip.key.empty()) {
        std::optional<store::Resource> found;
        std::string why;
        // A failed lookup is not final, since the clip may also name a file. The reason is kept
        // and thrown only when there is no file to fall back on.
        try {
          found = resource::resolve_audio_ref(resources, clip.key);
        } catch (const Error& e) {
          why = e.message();
        }
        if (found) {
          // A key that finds something of another kind is an error even when a file is given; the
          // file replaces only a key that was not found.
          if (found->kind != "audio") {
            throw Error(fmt::format("关卡「{}」音频「{}」不是音频素材（kind={}）：只能引用 mp3/wav",
                                    level.name, clip.key, found->kind));
          }
          clip.resource_id = found->id;
          continue;
        }
        if (!clip.file) throw Error(fmt::format("关卡「{}」音频「{}」：{}", level.name, clip.key, why));
      }
      if (!clip.file) continue;  // the lowering refuses a clip without both
      const std::string file = *clip.file;
      if (!project_dir) {
        throw Error(fmt::format(
            "关卡「{}」音频要导入文件「{}」，但这次编译拿不到工程目录（用 `qvx compile <工程目录>` 编，别只给单个 md）",
            level.name, file));
      }
      // The file must lie inside the project folder: a relative path of
      // plain names that no link leads out of.
      const auto path = fsx::resolve_under(*project_dir, file);
      if (!path) {
        throw Error(fmt::format(
            "关卡「{}」的音频文件「{}」不在工程目录里：只能写相对工程目录的路径（不能是绝对路径、不能含 ..，也不能经链接指到工程外）",
            level.name, file));
      }
      // With the error code overload a file system failure returns false and does not throw, so it
      // ends in the same message as a missing file.
      std::error_code ec;
      if (!fs::is_regular_file(*path, ec)) {
        throw Error(fmt::format("关卡「{}」的音频文件不存在：{}（路径相对工程目录）", level.name,
                                path->string()));
      }
      // Comes after the path checks, so a dry run still reports a file that is missing or outside
      // the project. The clip keeps its file and gets no resource id.
      if (dry_run) {
        report.audio_notes.push_back(
            fmt::format("{}：音频「{}」待导入（dry-run 没写素材库）", level.name, file));
        continue;
      }
      resource::Imported imported;
      // Caught only to put the level and file in front of the message.
      try {
        imported = resource::import_file(db, *project_dir / "素材", *path);
      } catch (const Error& e) {
        throw Error(fmt::format("关卡「{}」导入音频「{}」失败：{}", level.name, file, e.message()));
      }
      const store::Resource& r = imported.resource;
      report.audio_notes.push_back(fmt::format("{}：音频素材{}{} → {}（{}，{}）", level.name,
                                               imported.reused ? "已存在，" : "已导入 ", file, r.name,
                                               r.id, duration_text(r.duration_ms)));
      clip.resource_id = r.id;
      // The id now stands for the clip, so the file is cleared. The entry joins the list only if
      // its id is new, as an import may return one that is already there.
      clip.file.reset();
      if (std::none_of(resources.begin(), resources.end(),
                       [&](const store::Resource& x) { return x.id == r.id; }))
        resources.push_back(r);
    }
  }
}

}  // namespace tavik::compile
