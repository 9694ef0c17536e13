// Creating an engine project folder with its database, first level, venue
// document, starter files, standard step sounds and AI-tool files.
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/project/screens.hpp"
#include "engine/engine/project/std_sfx.hpp"
#include "engine/engine/store/store.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <system_error>

namespace tavik::project {

namespace fs = std::filesystem;

namespace {

std::string not_empty_message(const fs::path& dir) {
  return fmt::format(
      "目录已存在且非空：{}。\n"
      "如果这是**已有工程**，不要在这里新建：直接在该工程根目录改 `关卡/*.md`，再执行 `qvx compile`。\n"
      "只有**全新工程**才用 `qvx new`，且要指向一个空目录。",
      path_text(dir));
}

// Steps that touch nothing on disk: the validated name, kind and layout.
struct Checked {
  std::string name, kind, layout;
};

Checked check_request(const NewProjectRequest& req) {
  Checked c;
  c.name = text::to_valid_utf8_lossy(text::trim(req.name));
  if (c.name.empty()) throw Error("工程名称不能为空");
  auto in_range = [](std::uint32_t v) { return v >= 1 && v <= 512; };
  if (!in_range(req.grid_w) || !in_range(req.grid_h))
    throw Error(fmt::format("格阵尺寸不合法：{}x{}（宽高均需在 1~512 之间）", req.grid_w, req.grid_h));
  c.kind = text::to_lower(text::trim(req.kind));
  if (c.kind.empty()) c.kind = "interactive";
  bool known = false;
  for (auto k : kKinds) known = known || c.kind == k;
  if (!known) {
    std::string list;
    for (auto k : kKinds) {
      if (!list.empty()) list += " / ";
      list += k;
    }
    throw Error(fmt::format("未知作品类型：{}（可选 {}）", c.kind, list));
  }
  std::string_view layout = text::trim(req.layout);
  if (layout == "column-major") c.layout = "column-major";
  else if (layout.empty() || layout == "row-major") c.layout = "row-major";
  else throw Error(fmt::format("未知编号方式：{}（可选 row-major / column-major）", layout));
  return c;
}

// The folder a path names once "." and ".." pieces and links are resolved,
// so that "a/missing/.." is the existing folder "a" and is checked as such.
// A path without such pieces is taken as given.
fs::path resolve_folder(const fs::path& dir) {
  bool dotted = false;
  for (const auto& piece : dir) dotted = dotted || piece == "." || piece == "..";
  if (!dotted) return dir;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return dir;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  // "a/missing/.." resolves to "a/": the folder is "a".
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

// The project's folder, held from the moment it is there: made (with the
// folders above it that are missing), or the empty folder found there.
fsx::MadeFolder prepare_folder(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (st.type() == fs::file_type::directory) {
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(fmt::format("读取目录失败 {}：{}", path_text(dir), ec.message()));
    if (it != fs::directory_iterator()) throw Error(not_empty_message(dir));
  } else if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::none) {
    throw Error(fmt::format("目标不是目录：{}", path_text(dir)));
  }
  std::optional<fsx::MadeFolder> made;
  try {
    made = fsx::make_folders(dir, false);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::folder_replaced) throw folder_replaced_refusal(dir);
    throw Error(fmt::format("创建工程目录失败 {}：{}", path_text(dir), e.message()));
  }
  // Filled meanwhile by another program: not the empty folder looked at.
  if (made->chain.empty() && !fsx::names_at(made->dir).empty()) throw Error(not_empty_message(dir));
  return std::move(*made);
}

nlohmann::json venue_document(const NewProjectRequest& req, const Checked& c,
                              std::string_view device) {
  using nlohmann::json;
  json doc = json::object();
  doc["assembly"] = json::array();
  doc["channelBase"] = 1;
  doc["deviceIds"] = device.empty() ? json::array() : json::array({std::string(device)});
  doc["deviceUnits"] = json::array();
  doc["grid"] = {{"bindings", json::array()},
                 {"cols", req.grid_w},
                 {"layout", c.layout},
                 {"numberingFrom", 0},
                 {"rows", req.grid_h}};
  doc["network"] = {{"rxListenIp", "0.0.0.0"},
                    {"rxPort", 6457},
                    {"txPort", 6454},
                    {"txTargetIp", "127.0.0.1"}};
  doc["schemaVersion"] = 1;
  doc["screens"] = json::array({{{"height", 720}, {"id", "screen_1"}, {"name", "主屏"}, {"width", 1280}}});
  doc["stepChannelBase"] = 1;
  return doc;
}

std::uint32_t screen_size(const nlohmann::json& screen, const char* key, std::uint32_t fallback) {
  auto it = screen.find(key);
  if (it == screen.end()) return fallback;
  return whole_u32(*it).value_or(fallback);
}

void write_screen_pages(const fsx::Dir& root, const nlohmann::json& venue) {
  auto screens = venue.find("screens");
  if (screens == venue.end() || !screens->is_array()) return;
  for (const auto& s : *screens) {
    std::string name = "主屏";
    if (s.is_object()) {
      auto n = s.find("name");
      if (n != s.end() && n->is_string()) name = n->get<std::string>();
    }
    name = std::string(text::trim(name));
    if (name.empty()) continue;
    std::uint32_t w = s.is_object() ? screen_size(s, "width", 1280) : 1280;
    std::uint32_t h = s.is_object() ? screen_size(s, "height", 720) : 720;
    const std::string folder_name = screens::safe_screen_name(name);
    fsx::Dir folder;
    try {
      folder = root.sub(kScreensDir, true).sub(folder_name, true);
    } catch (const std::exception& e) {
      throw Error(error_kind(e), fmt::format("创建屏幕目录失败 {}：{}",
                              path_text(root.path() / u8path(kScreensDir) / u8path(folder_name)), error_text(e)));
    }
    write_new_file(folder, "index.html", screen_page_html(name, w, h));
  }
}

// The rows a new project database starts with besides its levels: the venue
// document, the work kind, the creation time, the default device and the
// revision. Returns the creation time ("" when SQLite could not tell).
std::string seed_database(store::Pool& db, const nlohmann::json& venue, const std::string& kind,
                          const std::string& device) {
  try {
    store::save_stage(db, json::dump(venue));
  } catch (const std::exception& e) {
    throw Error(fmt::format("写入初始场地失败：{}", error_text(e)));
  }
  try {
    store::set_meta(db, "work_kind", kind);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写入作品类型失败：{}", error_text(e)));
  }
  std::string created_at;
  try {
    created_at = store::now_local(db);
  } catch (const std::exception&) {
  }
  try {
    store::set_meta(db, "createdAt", created_at);
  } catch (const std::exception&) {
  }
  if (!device.empty()) {
    try {
      store::set_meta(db, "default_device", device);
    } catch (const std::exception&) {
    }
  }
  try {
    store::bump_revision(db, "editor");
  } catch (const std::exception&) {
  }
  return created_at;
}

void write_std_sfx(store::Pool& db, const fs::path& dir) {
  try {
    std_sfx::ensure_std_sfx(db, dir / u8path(kMediaDir));
  } catch (const std::exception& e) {
    throw Error(fmt::format("写入标准音效失败：{}", error_text(e)));
  }
}

// The same into the project folder held as `root`.
void write_std_sfx(store::Pool& db, const fsx::Dir& root) {
  try {
    std_sfx::ensure_std_sfx(db, root.sub(kMediaDir, true));
  } catch (const std::exception& e) {
    throw Error(error_kind(e), fmt::format("写入标准音效失败：{}", error_text(e)));
  }
}

}  // namespace

Error folder_replaced_refusal(const fs::path& dir, const std::string& own) {
  return Error(ErrorKind::folder_replaced,
               fmt::format("新工程的目录在新建时被换成了链接或别的文件夹，已放弃新建：{}（没有写到别处）{}", path_text(dir),
                           own.empty() ? "" : "；" + own));
}

namespace {
CreatedProject fill_project(const fsx::Dir& root, const fs::path& dir, const NewProjectRequest& req, const Checked& c);
}  // namespace

CreatedProject create_project(const fs::path& requested_dir, const NewProjectRequest& req) {
  Checked c = check_request(req);
  const fs::path dir = resolve_folder(requested_dir);
  auto made = std::make_shared<fsx::MadeFolder>(prepare_folder(dir));
  // A creation that fails (a full disk) takes back what it made, so that it
  // can simply be run again; so does one whose folder no longer stands at
  // its path by the end.
  try {
    CreatedProject out = fill_project(made->dir, dir, req, c);
    // The folder and each folder made in it still stand where they were made.
    if (!fsx::leads_to(dir, made->dir) || fsx::made_moved(*made)) throw folder_replaced_refusal(dir);
    fsx::finish_made(*made);
    out.folder = std::move(made);
    return out;
  } catch (const std::exception& e) {
    const bool replaced = error_kind(e) == ErrorKind::folder_replaced || !fsx::leads_to(dir, made->dir) ||
                          fsx::made_moved(*made);
    const fsx::MadeLeft left = fsx::remove_made_left(*made);
    if (replaced) throw folder_replaced_refusal(dir, left.for_refusal());
    throw;
  }
}

namespace {

// Everything goes into the folder held as `root` (named `dir`), never
// through its path again.
CreatedProject fill_project(const fsx::Dir& root, const fs::path& dir, const NewProjectRequest& req, const Checked& c) {
  fs::path db_path = dir / "data.sqlite";
  store::PoolPtr pool;
  try {
    // The database's files are reached from the folder held, by the pool
    // too for its later connections.
    store::HeldFolderFiles held(root.fd(), "data.sqlite", root.path());
    pool = store::open(held.file("data.sqlite"));
  } catch (const std::exception& e) {
    throw Error(fmt::format("创建工程库失败 {}：{}", path_text(db_path), error_text(e)));
  }
  store::Pool& db = *pool;

  try {
    store::Canvas first = store::new_canvas("cv1", "关卡 1", "grid", req.grid_w, req.grid_h, "DIRECT");
    first.layout = c.layout;
    store::upsert_canvas(db, first);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写入初始关卡失败：{}", error_text(e)));
  }

  std::string device =
      req.device_id ? text::to_valid_utf8_lossy(text::trim(*req.device_id)) : std::string();
  nlohmann::json venue = venue_document(req, c, device);
  const std::string created_at = seed_database(db, venue, c.kind, device);
  // Everything below is made by descriptor from the project folder, each
  // folder made and held in one step, and filled through what is held.
  auto folder = [&](std::string_view name) {
    try {
      return root.sub(name, true);
    } catch (const std::exception& e) {
      throw Error(error_kind(e), fmt::format("创建 {} 目录失败：{}", name, error_text(e)));
    }
  };
  std::vector<fsx::Dir> folders;
  for (auto name : kProjectDirs) folders.push_back(folder(name));
  auto held = [&](std::string_view name) -> const fsx::Dir& {
    for (std::size_t i = 0; i < std::size(kProjectDirs); ++i)
      if (kProjectDirs[i] == name) return folders[i];
    throw Error(fmt::format("创建 {} 目录失败", name));
  };
  write_new_file(root, "README.md", readme_text(c.name, req.grid_w, req.grid_h, c.kind));
  const fsx::Dir& levels = held(kLevelsDir);
  write_new_file(levels, "README.md", levels_readme_text());
  {
    std::string file = "01-" + sanitize_file_stem("关卡 1") + ".md";
    const std::string text = first_level_master(req.grid_w, req.grid_h);
    write_new_file(levels, file, text);
    // The master holds the level of the database: a save may remove it once
    // the level is deleted in the editor; one changed by hand before the
    // first compile is told by its bytes (as a save records them). The
    // level and its text agree as made: edits on either side are told from
    // that base.
    store::set_meta(db, kSavedIdsKey, R"({"ids":["cv1"],"names":["关卡 1"]})");
    store::set_meta(db, kMasterStatesKey, json::dump(nlohmann::json{{file, master_state(text)}}));
    store::set_meta(db, kLevelBasesKey, first_level_base(req.grid_w, req.grid_h));
  }
  write_new_file(held(kPlanningDir), "00-玩法说明.md", planning_doc_text(c.name));
  write_screen_pages(root, venue);

  write_std_sfx(db, root);

  nlohmann::json meta = nlohmann::json::object();
  meta["createdAt"] = created_at;
  meta["deviceId"] = req.device_id ? nlohmann::json(text::to_valid_utf8_lossy(*req.device_id))
                                   : nlohmann::json(nullptr);
  meta["grid"] = {{"h", req.grid_h}, {"w", req.grid_w}};
  meta["kind"] = c.kind;
  meta["layout"] = c.layout;
  meta["name"] = c.name;
  meta["schemaVersion"] = 1;
  try {
    fsx::write_at(root, "project.json", json::dump_pretty(meta));
  } catch (const std::exception& e) {
    throw Error(fmt::format("写入 project.json 失败：{}", error_text(e)));
  }

  try {
    store::wal_checkpoint(db);
  } catch (const std::exception&) {
  }
  // Every file of a new project is written, or the creation fails.
  sync_skill_files(root, dir, req.command_name, false);
  write_mcp_configs(root);

  CreatedProject out;
  out.db_path = path_text(db_path);
  out.dir = path_text(dir);
  out.name = c.name;
  out.kind = c.kind;
  out.grid_w = req.grid_w;
  out.grid_h = req.grid_h;
  return out;
}

}  // namespace

}  // namespace tavik::project

namespace tavik::project {

void seed_recreated_database(store::Pool& db, const fs::path& dir, const std::optional<fs::path>& sounds_root) {
  NewProjectRequest req;
  req.name = "工程";
  req.grid_w = 7;
  req.grid_h = 7;
  std::optional<std::string> text;
  try {
    text = fsx::read_at(fsx::open_root(dir), "project.json", kMaxProjectJsonBytes);
  } catch (const Error& e) {
    if (fsx::is_too_large_refusal(e.message())) log::warn("project", e.message());
  }
  if (text) {
    auto doc = tavik::json::parse_generic(*text);
    if (doc.is_object()) {
      auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      req.kind = str("kind").value_or("");
      req.layout = str("layout").value_or("");
      req.device_id = str("deviceId");
      if (auto g = doc.find("grid"); g != doc.end() && g->is_object()) {
        auto w = g->find("w"), h = g->find("h");
        if (w != g->end() && h != g->end()) {
          req.grid_w = whole_u32(*w).value_or(7);
          req.grid_h = whole_u32(*h).value_or(7);
        }
      }
    }
  }
  Checked c;
  try {
    c = check_request(req);
  } catch (const Error&) {
    req = NewProjectRequest{"工程", "", "", std::nullopt, 7, 7, std::nullopt};
    c = check_request(req);
  }
  std::string device = req.device_id ? text::to_valid_utf8_lossy(text::trim(*req.device_id)) : std::string();
  seed_database(db, venue_document(req, c, device), c.kind, device);
  write_std_sfx(db, sounds_root.value_or(dir));
}

}  // namespace tavik::project
