#include "editor/stage/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <fmt/format.h>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"
#include "common/step_hook.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "editor/stage/current.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

using json = nlohmann::json;

std::string slashes(std::string_view rel) {
  std::string s(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

json default_stage_document() { return {{"screens", json::array()}, {"version", 1}}; }

OpenedProject read_opened_project(std::string_view dir) {
  OpenedProject o;
  o.root = resolve_stage_project_dir(dir);
  o.display = display_path(o.root);

  // Read from the root by descriptor and bounded: what is opened is saved
  // back into the project, so a link there is refused, not read through.
  o.project = read_project_json(o.root, "project.json");
  if (!o.project.is_object() || !o.project.contains("schemaVersion")) {
    throw Error("project.json 缺少 schemaVersion（不是Tavik工程？）");
  }
  auto screens = o.project.find("screens");
  if (screens == o.project.end() || !screens->is_array()) {
    auto design = o.project.find("design");
    auto entry = o.project.find("entry");
    json screen = {{"id", "main"},
                   {"title", "主屏"},
                   {"design", design != o.project.end() ? *design : json::array({1920, 1080})},
                   {"entry", entry != o.project.end() ? *entry : json("index.html")}};
    o.project["screens"] = json::array({std::move(screen)});
  }

  const fsx::Kind stage_kind = fsx::kind_at(fsx::open_root(o.root), "stage.json");
  o.has_stage = stage_kind == fsx::Kind::file;
  o.stage = default_stage_document();
  if (stage_kind == fsx::Kind::link)
    throw Error(ErrorKind::outside_project, "路径越界：「stage.json」是链接，工程里的文件不经由链接读写");
  if (o.has_stage) {
    try {
      o.stage = read_project_json(o.root, "stage.json");
    } catch (const FileTooBig&) {
      throw;  // refused, naming it
    } catch (const Error&) {
      // An unreadable stage layout opens as the empty one.
    }
  }
  auto name = o.project.find("name");
  o.name = name != o.project.end() && name->is_string() ? name->get<std::string>() : "Tavik工程";
  // Only a project that opened becomes the current one.
  set_editor_current_project(o.display);
  return o;
}

void save_project(std::string_view dir, std::string_view project, std::string_view stage) {
  fs::path root = resolve_stage_project_dir(dir);
  if (const std::string why = tavik::json::parse_failure(project); !why.empty())
    throw Error(fmt::format("project.json 不合法：{}", why));
  if (const std::string why = tavik::json::parse_failure(stage); !why.empty())
    throw Error(fmt::format("stage.json 不合法：{}", why));
  // Written in the root held open: a link at either name is replaced, never
  // written through.
  const fsx::Dir folder = fsx::open_root(root);
  fsx::write_at(folder, "project.json", project);
  fsx::write_at(folder, "stage.json", stage);
}

namespace {
// Never destroyed: an interrupt's thread may meet it while the process ends.
StepHook& save_as_hook() {
  static auto* h = new StepHook;
  return *h;
}
}  // namespace

void set_save_as_step_hook(std::function<void(std::string_view step)> hook) { save_as_hook().set(std::move(hook)); }

namespace {
// What a save-as whose target was exchanged for a link or another folder
// answers: it wrote nothing there, nor anywhere else; `own` names what of
// its own its clean-up could not remove or reach ("" for nothing).
std::string replaced_answer(std::string_view to, const std::string& own = {}) {
  return fmt::format("另存目录在另存时被换成了链接或别的文件夹，已放弃另存：{}（没有写到别处，原工程没有改动）{}", to,
                     own.empty() ? "" : "；" + own);
}
}  // namespace

void save_project_as(std::string_view from, std::string_view to, const std::function<void()>& check,
                     const std::function<void()>& done, fsx::MadeLeft* left_out) {
  fs::path source = resolve_stage_project_dir(from);
  fs::path target{std::string(to)};
  std::error_code ec;
  if (fs::exists(target, ec)) {
    fs::directory_iterator it(target, ec);
    if (!ec && it != fs::directory_iterator()) throw Error(fmt::format("目标目录非空：{}", to));
  }
  // A copy into the project itself would copy its own output without end,
  // and one into a linked folder of it would write outside: a target inside
  // the project by its written or its resolved path (the project maybe
  // reached through another path to it) is refused, naming a link on the way.
  if (auto rel = fsx::place_within(source, target)) {
    std::string why;
    if (!rel->empty()) {
      try {
        (void)fsx::try_open_dir_within(source, source / fs::u8path(*rel));
      } catch (const Error& e) {
        why = e.message();
      }
    }
    throw Error(fmt::format("目标目录不能在源工程里面：{}", to) + (why.empty() ? "" : "（" + why + "）"));
  }
  // A copy of the project: links stay links and are never entered; a link
  // that would lead out of the copy is left out.
  fsx::CopyOptions copy;
  copy.links = fsx::LinkCopy::keep_inside;
  copy.skip = {"node_modules", "publish", "dist", ".qvx", ".git"};
  // Asked of every entry before it is copied: the check goes there too.
  copy.skip_name = [&check](std::string_view) {
    save_as_hook().reach("stage-save-as-copying");
    if (check) check();
    return false;
  };
  // And within a large file.
  copy.check = [&check] {
    if (check) check();
  };
  // The target is held from the moment it is there (made, with the folders
  // above it that are missing, or the empty folder that was there): the copy
  // goes into what is held, and is committed only while the target's path
  // still leads to it.
  std::optional<fsx::MadeFolder> made;
  try {
    made = fsx::make_folders(target, false);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::folder_replaced) throw Error(ErrorKind::folder_replaced, replaced_answer(to));
    throw Error(fmt::format("创建 {} 失败：{}", to, e.message()));
  }
  if (made->chain.empty() && !fsx::names_at(made->dir).empty()) throw Error(fmt::format("目标目录非空：{}", to));
  copy.into = &made->dir;
  // All or nothing: a project deeper than the walk goes, or a disk that
  // fills up, leaves no partial copy behind.
  try {
    fsx::copy_tree_whole(source, target, copy, [&] {
      if (!fsx::leads_to(target, made->dir) || fsx::made_moved(*made))
        throw Error(ErrorKind::folder_replaced, replaced_answer(to));
      if (done) done();
    });
  } catch (const std::exception& e) {
    const bool replaced = error_kind(e) == ErrorKind::folder_replaced || !fsx::leads_to(target, made->dir) ||
                          fsx::made_moved(*made);
    const fsx::MadeLeft left = fsx::remove_made_left(*made);
    if (left_out) *left_out = left;
    if (replaced) throw Error(ErrorKind::folder_replaced, replaced_answer(to, left.for_refusal()));
    throw;
  }
}

std::string import_asset(std::string_view dir, std::string_view src) {
  fs::path root = resolve_stage_project_dir(dir);
  fs::path source{std::string(src)};
  // The file chosen to import is read where it is (also through a link).
  fsx::Fd in{fsx::open_regular(source)};
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) throw Error(fmt::format("文件不存在：{}", src));
  std::string name = text::to_valid_utf8_lossy(source.filename().string());
  if (name.empty()) throw Error("文件名不可用");

  // The folder is made and entered by descriptor from the project root: a
  // link there (also one swapped in meanwhile) refuses the import, naming it.
  fsx::Dir assets;
  try {
    assets = fsx::open_dir_within(root, root / "assets", true);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::outside_project) throw;
    throw Error(fmt::format("创建 assets 失败：{}", e.message()));
  }

  std::string stem = name;
  std::string ext;
  if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  // The first free name is taken by creating it (never replacing anything
  // there, a link included).
  std::string chosen = name;
  int out = -1;
  for (int counter = 1;; ++counter) {
    out = ::openat(assets.fd(), chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0) break;
    if (errno != EEXIST) throw Error(fmt::format("复制失败：{}", std::strerror(errno)));
    if (counter >= 999) throw Error("重名太多，换个文件名");
    chosen = ext.empty() ? fmt::format("{}-{}", stem, counter) : fmt::format("{}-{}.{}", stem, counter, ext);
  }
  fsx::Fd made{out};
  int e = fsx::pump(in.get(), made.get());
  if (e == 0 && ::fchmod(made.get(), st.st_mode & 0777) != 0) e = errno;
  if (::close(made.release()) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlinkat(assets.fd(), chosen.c_str(), 0);
    throw Error(fmt::format("复制失败：{}", std::strerror(e)));
  }
  return "assets/" + chosen;
}

void delete_asset(std::string_view dir, std::string_view rel) {
  fs::path root = resolve_stage_project_dir(dir);
  const std::string norm = slashes(rel);
  if (!norm.starts_with("assets/")) throw Error("只允许删除 assets/ 下的文件");
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start <= norm.size();) {
    std::size_t end = norm.find('/', start);
    if (end == std::string::npos) end = norm.size();
    std::string piece = norm.substr(start, end - start);
    if (piece == ".." || piece.find('\0') != std::string::npos) throw Error("路径不合法");
    if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
    start = end + 1;
  }
  if (pieces.size() < 2) throw Error("路径不合法");
  // The entry itself is removed (a link goes, not what it points at), from
  // its folder entered by descriptor below the project root: a link on the
  // way, also one swapped in meanwhile, refuses the deletion, naming it.
  std::string parent = pieces.front();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) parent += "/" + pieces[i];
  const std::optional<fsx::Dir> folder = fsx::open_root(root).try_descend(parent);
  if (!folder) throw Error(fmt::format("路径不存在：{}", rel));
  if (::unlinkat(folder->fd(), pieces.back().c_str(), 0) != 0) {
    if (errno == ENOENT) throw Error(fmt::format("路径不存在：{}", rel));
    throw Error(fmt::format("删除失败：{}", std::strerror(errno)));
  }
}

void content_write(std::string_view dir, std::string_view rel, std::string_view text) {
  fs::path root = resolve_stage_project_dir(dir);
  const std::string norm = slashes(rel);
  if (!norm.starts_with(".qvx/")) throw Error("只允许写 .qvx/ 下的清单文件");
  std::size_t start = 0;
  while (true) {
    std::size_t end = norm.find('/', start);
    std::string_view part = std::string_view(norm).substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "..") throw Error("路径不合法");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const fs::path path = root / norm;
  // The folders are made and entered by descriptor: a linked .qvx, or one
  // swapped in meanwhile, refuses the write, naming it.
  const fsx::Dir folder = fsx::open_dir_within(root, path.parent_path(), true);
  fsx::write_at(folder, path.filename().string(), text);
}

void sync_sdk(std::string_view dir) {
  fs::path root = resolve_stage_project_dir(dir);
  auto sdk = sdk_dir();
  if (!sdk) throw Error("没找到 SDK 目录（安装版缺 resources/sdk）");
  std::error_code ec;
  if (!fs::is_directory(*sdk / "src", ec)) throw Error("SDK 目录里没有 src/");
  // Made and entered by descriptor: a link swapped in on the way fails the copy.
  copy_dir(*sdk / "src", root / "src" / "lib" / "sdk", {"node_modules"}, false, root);
}

ProtectedFolders protected_folders() {
  ProtectedFolders p;
  std::error_code ec;
  if (const char* home = std::getenv("HOME"); home && *home) p.home = fs::path(home);
  p.app_data = lib::app_data_dir();
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) p.program = exe;
  return p;
}

bool is_protected_folder(const fs::path& folder, const ProtectedFolders& protect) {
  if (folder == folder.root_path()) return true;
  auto holds = [&](const fs::path& p) { return !p.empty() && fsx::is_within(folder, p); };
  return (protect.home && holds(*protect.home)) || holds(protect.app_data) ||
         (protect.program && holds(*protect.program));
}

void delete_project(std::string_view dir) { delete_project(dir, protected_folders()); }

void delete_project(std::string_view dir, const ProtectedFolders& protect) {
  fs::path root = resolve_project_dir(dir);
  if (!is_file(root / "project.json")) throw Error("这不像一个Tavik工程（缺 project.json），已拒绝删除");
  if (!is_file(root / "stage.json")) throw Error("这不像一个Tavik工程（缺 stage.json），已拒绝删除");
  if (is_protected_folder(root, protect)) throw Error(fmt::format("这个目录受保护，已拒绝删除：{}", display_path(root)));
  // Removed by descriptor from the folder holding it: a link inside goes, its
  // target stays, also a folder swapped for a link while the removal runs.
  try {
    fsx::remove_at(fsx::open_root(root.parent_path()), root.filename().string());
  } catch (const Error& e) {
    throw Error(fmt::format("删除工程失败：{}", e.message()));
  }
}

}  // namespace tavik::stage_project
