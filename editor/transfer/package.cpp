#include "editor/transfer/package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "common/staged.hpp"
#include "editor/transfer/files.hpp"
#include "editor/transfer/merge.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/artifact/content_pack.hpp"  // place_in_project
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectJson = "project.json";
constexpr const char* kLibraryJson = "library.json";
constexpr const char* kSiteJson = "site.json";
constexpr const char* kStageJson = "stage.json";
// The package's database is written under this name first, its lock rows
// emptied there, and only then named "data.sqlite": the name differs from
// the project's own database, which is read meanwhile.
constexpr const char* kStagedDatabase = "data.sqlite.exporting.tmp";
constexpr const char* kImportedName = "导入工程";
constexpr int kMaxFolderTries = 1000;

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A file of a package folder (which comes from elsewhere) for the package
// list: read from the folder without following a link and at most `max`
// bytes; none when it is missing or refused (the refusal is logged, naming
// it, and the package is listed by its folder's name).
std::optional<std::string> read_listed_file(const fs::path& p, std::size_t max) {
  try {
    return fsx::read_at(fsx::open_root(p.parent_path()), p.filename().string(), max);
  } catch (const Error& e) {
    log::warn("transfer", e.message());
    return std::nullopt;
  }
}

std::optional<std::string> text_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json compatible_products(store::Pool& pool) {
  try {
    auto stored = store::get_meta(pool, "compatible_products");
    if (stored) {
      auto v = json::parse_generic(*stored);
      if (v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& x) { return x.is_string(); })) return v;
    }
  } catch (const std::exception&) {
  }
  return nlohmann::json::array();
}

// ---- Reading a package ----
//
// A package comes from elsewhere. Its folder is opened once and held; every
// file the import reads (the JSON files, the database and its write-ahead
// log) is opened from that folder without following a link, so a link
// placed there, also one swapped in after a look, is refused and never
// leads to a file outside the package.

struct Package {
  fs::path folder;  // as given, for messages
  fsx::Dir dir;
  std::string db_name;  // the database file in the folder

  fs::path shown(std::string_view name) const { return folder / std::string(name); }
};

Error refusal_of(const fs::path& shown, int err) {
  if (err == ELOOP) return Error(fmt::format("工程包里有链接，已拒绝导入：{}", path_text(shown)));
  if (err == EISDIR || err == ENODEV || err == ENXIO) return Error(fmt::format("不是有效的工程包：{}", path_text(shown)));
  return Error(fmt::format("读不了工程包里的文件，已拒绝导入：{}（{}）", path_text(shown), std::strerror(err)));
}

Error too_big_refusal(const fs::path& shown, std::optional<std::uint64_t> size, std::uint64_t max) {
  if (size)
    return Error(fmt::format("工程包里的文件太大，已拒绝导入：{}（{} 字节，上限 {} 字节）", path_text(shown), *size, max));
  return Error(fmt::format("工程包里的文件太大，已拒绝导入：{}（读的时候超过了上限 {} 字节）", path_text(shown), max));
}

// The files of a package that import reads. Each one that is there must be a
// plain file of the package folder, never a link: a link could lead the copy
// or the reads anywhere on the machine. Looked at in the held folder; the
// reads that follow refuse a link swapped in meanwhile the same way.
void check_package_files(const Package& pkg) {
  const std::string names[] = {pkg.db_name, pkg.db_name + "-wal", pkg.db_name + "-journal", kProjectJson,
                               kLibraryJson, kSiteJson, kStageJson};
  for (const auto& name : names) {
    switch (fsx::kind_at(pkg.dir, name)) {
      case fsx::Kind::none:
      case fsx::Kind::file: break;
      case fsx::Kind::link: throw refusal_of(pkg.shown(name), ELOOP);
      default: throw refusal_of(pkg.shown(name), ENODEV);
    }
  }
}

// Opens the file `name` of the package for reading, never through a link and
// never blocking on a FIFO: the descriptor, or -1 when nothing is there.
int open_package_file(const Package& pkg, const std::string& name) {
  const int fd = ::openat(pkg.dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) throw refusal_of(pkg.shown(name), errno);
  return fd;
}

// The text of the package's file `name`, of at most `max` bytes (its size is
// looked at before anything is read); none when it is missing. A link, a
// FIFO, an unreadable file or one past the bound refuses the import, naming
// the file: nothing of a package is left out without a word.
std::optional<std::string> read_package_file(const Package& pkg, const std::string& name, std::size_t max) {
  fsx::Fd in(open_package_file(pkg, name));
  if (in.get() < 0) return std::nullopt;
  std::string out;
  const fsx::BoundedRead r = fsx::read_open_at_most(in.get(), max, out);
  if (r.too_big) throw too_big_refusal(pkg.shown(name), r.grew ? std::nullopt : std::optional(r.size), max);
  if (r.err != 0) throw refusal_of(pkg.shown(name), r.err);
  return out;
}

// The text of the package's JSON file `name`; none when it is missing. Text
// that is no JSON refuses the import, naming the file.
std::optional<std::string> read_package_json(const Package& pkg, const std::string& name, std::size_t max,
                                             nlohmann::json* value = nullptr) {
  auto body = read_package_file(pkg, name, max);
  if (!body) return std::nullopt;
  auto v = json::parse_generic(*body);
  if (v.is_discarded())
    throw Error(fmt::format("工程包里的 {} 不是合法 JSON，已拒绝导入：{}", name, path_text(pkg.shown(name))));
  if (value) *value = std::move(v);
  return body;
}

// What import takes from a package, all read before anything is written.
struct PackageContents {
  std::optional<nlohmann::json> project;
  std::optional<nlohmann::json> library;
  std::optional<std::string> stage;  // site.json, else stage.json (as text)
};

PackageContents read_package_contents(const Package& pkg) {
  PackageContents c;
  nlohmann::json project;
  if (read_package_json(pkg, kProjectJson, kMaxPackageJsonBytes, &project)) c.project = std::move(project);
  if (auto body = read_package_file(pkg, kLibraryJson, kMaxLibraryFileBytes)) {
    try {
      c.library = read_library_text(*body);
    } catch (const json::ReadError& e) {
      throw Error(fmt::format("工程包里的 {} 不是合法的个人库文件，已拒绝导入：{}（{}）", kLibraryJson,
                              path_text(pkg.shown(kLibraryJson)), e.message()));
    }
  }
  c.stage = read_package_json(pkg, kSiteJson, kMaxPackageJsonBytes);
  if (!c.stage) c.stage = read_package_json(pkg, kStageJson, kMaxPackageJsonBytes);
  return c;
}

// open_package_file of a file of the package's database (the database, its
// rollback journal or its write-ahead log), its size given in `size`: -1
// when nothing is there; anything but a regular file refuses the import,
// naming it.
int open_package_database_file(const Package& pkg, const std::string& name, std::uint64_t* size = nullptr) {
  fsx::Fd fd(open_package_file(pkg, name));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw refusal_of(pkg.shown(name), errno);
  if (!S_ISREG(st.st_mode)) throw refusal_of(pkg.shown(name), ENODEV);
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd.release();
}

// The package's database, looked at in the held folder before anything is
// written: refused are a database (with its rollback journal and its
// write-ahead log) past the import's bound, and a file that is no database.
void check_package_database(const Package& pkg) {
  std::uint64_t size = 0;
  fsx::Fd file(open_package_database_file(pkg, pkg.db_name, &size));
  if (file.get() < 0) throw Error(fmt::format("不是有效的工程包：{}", path_text(pkg.shown(pkg.db_name))));
  if (size > kMaxPackageDatabaseBytes) throw too_big_refusal(pkg.shown(pkg.db_name), size, kMaxPackageDatabaseBytes);
  std::uint64_t room = kMaxPackageDatabaseBytes - size;
  for (const char* side : store::kDatabaseSideFiles) {
    const std::string name = pkg.db_name + side;
    std::uint64_t n = 0;
    const fsx::Fd f(open_package_database_file(pkg, name, &n));
    if (f.get() < 0) continue;
    if (n > room) throw too_big_refusal(pkg.shown(name), n, room);
    room -= n;
  }
  // An empty file is an empty database to SQLite; anything else starts with
  // its header.
  if (size > 0) {
    static constexpr std::string_view kHeader("SQLite format 3\0", 16);
    char head[16] = {};
    const ssize_t n = ::pread(file.get(), head, sizeof head, 0);
    if (n != static_cast<ssize_t>(sizeof head) || std::string_view(head, sizeof head) != kHeader)
      throw Error(fmt::format("不是有效的工程包：{}（不是工程库文件）", path_text(pkg.shown(pkg.db_name))));
  }
}

// Copies the package's file `from_name`, open as `from`, to `to_name` in
// the new project's folder `to`, at most `max` bytes, its holes kept (a
// sparse file stays sparse); the length copied. A stop signal ends the copy
// within the file (a megabyte at a time; `gate` then fails with the stop).
// A refusal names the file (the package's it could not be read from, or the
// new project's it could not be written to) and why.
std::uint64_t copy_package_file(const Package& pkg, const std::string& from_name, int from, const fsx::Dir& to,
                                const std::string& to_name, std::uint64_t max, cmd::StopGate& gate) {
  fsx::PumpedHoles found;
  int err = 0;
  try {
    fsx::atomic_write_at(
        to.fd(), to_name,
        [&](int out) {
          err = fsx::pump_keeping_holes(from, out, max, &found, [] { return cmd::stop_asked(); });
          return err;
        },
        to.path() / to_name);
  } catch (const Error& e) {
    if (found.stopped) gate.check();
    if (found.too_big) throw too_big_refusal(pkg.shown(from_name), std::nullopt, max);
    if (found.read_failed)
      throw Error(fmt::format("复制工程库失败: 读不了 {}（{}）", path_text(pkg.shown(from_name)), std::strerror(err)));
    throw Error(fmt::format("复制工程库失败: {}（{}）", e.message(), path_text(to.path() / to_name)));
  }
  return found.bytes;
}

// Copies the package's database, with the rollback journal and the
// write-ahead log beside it, from the held folder into the new project's
// folder `to` as `kDatabaseFile` and its side files, as the three stood at
// one moment (a program writing the package meanwhile makes the copy be
// taken again, and refuses the import when it never stops), and checks the
// copy. The package is only read: SQLite never opens anything in it (it
// would make its shared-memory index beside the log, and cannot in a folder
// that is read only); it opens the copies in the new folder, where a
// transaction the journal shows unfinished is rolled back and the log's
// changes are taken in, as SQLite opening the package would.
void copy_package_database(const Package& pkg, const fsx::Dir& to, cmd::StopGate& gate) {
  std::uint64_t room = kMaxPackageDatabaseBytes;
  store::FilesCopy c;
  c.from = &pkg.dir;
  c.name = pkg.db_name;
  c.to = &to;
  c.to_name = kDatabaseFile;
  c.open = [&](const std::string& name) {
    // Each try has the whole bound for the three files.
    if (name == pkg.db_name) room = kMaxPackageDatabaseBytes;
    return open_package_database_file(pkg, name);
  };
  c.write = [&](const std::string& name, int fd, const std::string& target) {
    // A stop signal stops the copy between its files, and within one.
    gate.check();
    room -= copy_package_file(pkg, name, fd, to, target, room, gate);
  };
  c.stop = [] { return cmd::stop_asked(); };
  bool one_moment = false;
  try {
    one_moment = store::copy_files_at_one_moment(c);
  } catch (const Error&) {
    if (cmd::stop_asked()) gate.check();
    throw;
  }
  if (!one_moment)
    throw Error(fmt::format("工程包正被别的程序写入，导入时一直取不到同一时刻的工程库，已拒绝导入：{}（等它写完再导入）",
                            path_text(pkg.shown(pkg.db_name))));
  // The copy is looked at in the new folder, its files (the journal rolled
  // back, the log taken in) reached from the folder held. A journal that
  // names another file is no damage of the package, but rolling it back
  // would read and remove that file.
  store::HeldFolderFiles held(to.fd(), kDatabaseFile, to.path());
  const fs::path copy = held.file(kDatabaseFile);
  if (store::journal_names_another_file(copy))
    throw Error(fmt::format("工程包里的回滚日志指向包外的另一个文件，已拒绝导入：{}（多个工程库一起写时留下的，"
                            "按它回滚会读、删那个文件；用写它的程序打开一次这个工程库让它收尾，再导入）",
                            path_text(pkg.shown(pkg.db_name + "-journal"))));
  std::optional<std::string> why;
  try {
    why = store::copy_damage(copy, [] { return cmd::stop_asked(); });
  } catch (const Error&) {
    if (cmd::stop_asked()) gate.check();
    throw;
  }
  if (why)
    throw Error(fmt::format("工程包里的工程库已损坏，已拒绝导入：{}（{}）", path_text(pkg.shown(pkg.db_name)), *why));
}

// What an export or an import answers when the folder it made was exchanged
// for a link or another folder: it wrote nothing there, nor anywhere else.
// `own`: what of its own the run's clean-up could not remove or reach,
// named after it ("" for nothing).
Error export_replaced(const std::string& folder_text, const std::string& own = {}) {
  return Error(ErrorKind::folder_replaced,
               fmt::format("导出目录在导出时被换成了链接或别的文件夹，已放弃导出：{}（没有写到别处）{}", folder_text,
                           own.empty() ? "" : "；" + own));
}

Error import_replaced(const fs::path& folder, const std::string& own = {}) {
  return Error(ErrorKind::folder_replaced,
               fmt::format("新工程的目录在导入时被换成了链接或别的文件夹，已放弃导入：{}（没有写到别处）{}",
                           path_text(folder), own.empty() ? "" : "；" + own));
}

// True when the entry `name` of `holder` is the folder held as `dir` (never
// following a link): what a staged folder is checked by before it is put in
// place under its name.
bool names_folder(const fsx::Dir& holder, const std::string& name, const fsx::Dir& dir) {
  struct stat a {}, b {};
  if (::fstatat(holder.fd(), name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(dir.fd(), &b) != 0) return false;
  return S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Checks, right after a run renamed its staged folder `staged` of `holder`
// to `name`, that `name` is the folder held as `dir`. When it is not
// (another program exchanged the staged name for something else right
// before the rename), what this run renamed goes back under the staged
// name, as it stood before, and the answer is true: the folder was
// exchanged.
bool taken_back_unless_held(const fsx::Dir& holder, const std::string& name, const std::string& staged,
                            const fsx::Dir& dir) {
  if (names_folder(holder, name, dir)) return false;
  try {
    fsx::rename_at(holder, name, holder, staged, false);
  } catch (const Error& e) {
    log::warn("transfer", e.message());
  }
  return true;
}

// What a stopped run's answer says of what its clean-up left: nothing of
// its own stays (what is not its own, left alone, is named), or what of its
// own could not be removed, for the user to remove by hand.
std::string left_said(const fsx::MadeLeft& left, std::string_view again) {
  if (left.own.empty()) {
    if (left.not_own().empty()) return fmt::format("这次做出的东西已删掉，{}", again);
    return fmt::format("这次做出的东西已删掉（{}），{}", left.not_own(), again);
  }
  return fmt::format("这次做出的东西没能删干净（{}）：请手动删掉它{}", left.own,
                     left.not_own().empty() ? "" : "；" + left.not_own());
}

// What an export a stop signal stopped answers: no package, and nothing of
// what it made stays (or what could not be removed is named).
std::string export_stopped(const std::string& folder_text, const fsx::MadeLeft& left) {
  return fmt::format("导出被中断：收到停止信号，没有导出 {}；{}", folder_text, left_said(left, "可以再导出一次"));
}

// What the next export or import says of the names of dead runs in `holder`
// that it left because something else stands there.
void tell_kept(const fsx::Dir& holder, const fsx::DeadStaged& swept) {
  for (const auto& kept : swept.kept)
    log::warn("transfer", fmt::format("{} 里的{}是已结束的导出或导入留下的名字，但放着的不是它们做的东西，没有删它",
                                      path_text(holder.path()), kept));
}

// What a killed export leaves under its staged name: a package's files.
fsx::StagedShape export_shape() {
  fsx::StagedShape shape;
  shape.files = {kDatabaseFile, kStagedDatabase, kSiteJson, kLibraryJson, kProjectJson};
  return shape;
}

// What a killed import leaves under its staged name: the new project's
// database.
fsx::StagedShape import_shape() {
  fsx::StagedShape shape;
  shape.files = {kDatabaseFile};
  return shape;
}

// A folder an import stages: `made` (held from the moment it is there)
// under a name of this run's own in the folder `above` (made when missing).
struct StagedFolder {
  fsx::MadeFolder above;
  fsx::MadeFolder made;
};

// Stages a new folder for `base` in the folder `parent` (made when
// missing), held from the moment it is there; what killed runs of this
// computer staged in `parent` goes first.
StagedFolder stage_new_folder(const fs::path& parent, const std::string& base) {
  const std::string name = fsx::staged_name(base);
  try {
    std::optional<fsx::MadeFolder> above = fsx::make_folders(parent, false);
    // The projects folder only holds the new one: what else is in it is
    // opened as ever.
    fsx::finish_made(*above);
    tell_kept(above->dir, fsx::remove_dead_staged(above->dir, import_shape()));
    std::optional<fsx::MadeFolder> made = fsx::make_folder_in(above->dir, name);
    if (!made) throw Error(fmt::format("创建工程目录失败: {}", std::strerror(EEXIST)));
    return StagedFolder{std::move(*above), std::move(*made)};
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::folder_replaced) throw import_replaced(parent / base);
    if (text::starts_with(e.message(), "创建工程目录失败")) throw;
    throw Error(fmt::format("创建工程目录失败: {}", e.message()));
  }
}

// Puts the staged folder `staged` of `above` in place as "<base>", or
// "<base>_2", "<base>_3", … when taken: never over something that is there.
// The name it took.
std::string place_new_folder(const fsx::Dir& above, const std::string& staged, const std::string& base) {
  for (int n = 1; n <= kMaxFolderTries; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}_{}", base, n);
    try {
      fsx::rename_at(above, staged, above, name, false);
      return name;
    } catch (const Error& e) {
      if (fsx::kind_at(above, name) == fsx::Kind::none) throw Error(fmt::format("创建工程目录失败: {}", e.message()));
    }
  }
  throw Error(fmt::format("创建工程目录失败: {}", std::strerror(EEXIST)));
}

// What an import a stop signal stopped answers: no project, the current one
// as it was, and nothing of what it made stays (or what could not be
// removed is named).
std::string import_stopped(const std::string& package, const fsx::MadeLeft& left) {
  if (left.own.empty())
    return fmt::format("导入被中断：收到停止信号，没有导入 {}；{}", package,
                       left_said(left, "当前工程和个人库没有改动，可以再导入一次"));
  return fmt::format("导入被中断：收到停止信号，没有导入 {}；{}；当前工程和个人库没有改动", package,
                     left_said(left, ""));
}

// The path made absolute against the working folder, without "." pieces
// (the form of the other project paths the editor records), as it was
// made: a link on its way is never resolved.
fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// For tests: the steps an export or an import reaches.
StepHook& step_hook() {
  static StepHook hook;
  return hook;
}

template <class F>
void ignore_failure(F&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace

// ---- Export ----

namespace {


// Writes the package of the current project (`db`, `name`) into the folder
// made for it, held as `into`: every file through what is held.
void write_package(const fsx::Dir& into, const fsx::Dir& source, const std::string& db_name,
                   const CurrentProject& current, const std::string& assets_json, cmd::StopGate& gate) {
  // A snapshot through SQLite, never the main file alone: changes still in
  // the write-ahead log belong to the project too; read from the project's
  // folder held since the export began, never by its path again. The edit
  // lock stays with the source: whoever holds it there does not hold the
  // package's copy. A stop signal ends the copy (a few pages a step) and its
  // check.
  try {
    try {
      store::backup_file(source, db_name, into, kStagedDatabase, [] { return cmd::stop_asked(); });
    } catch (const Error& e) {
      if (cmd::stop_asked()) gate.check();
      throw store::named_damage(source, db_name, e);
    }
    gate.check();
    {
      store::HeldFolderFiles held(into.fd(), kStagedDatabase, into.path());
      store::clear_lock_in_copy(held.file(kStagedDatabase));
    }
    fsx::rename_at(into, kStagedDatabase, into, kDatabaseFile);
  } catch (const Error& e) {
    if (cmd::stop_asked()) gate.check();
    throw Error(fmt::format("复制工程库失败: {}", e.message()));
  }
  step_hook().reach("export-copied");
  gate.check();

  auto pool = project_library();
  (void)resource_library();

  fsx::write_at(into, kSiteJson, load_site().value_or("null"));
  gate.check();

  std::string kind = kDefaultWorkKind;
  try {
    if (auto stored = store::get_meta(*pool, kWorkKindKey)) kind = *stored;
  } catch (const std::exception&) {
  }

  const auto elements = store::list_elements_with_scope(*pool);
  const auto devices = store::list_devices_with_scope(*pool);

  nlohmann::json library = nlohmann::json::object();
  library["schemaVersion"] = 2;
  library["elements"] = nlohmann::json::array();
  for (const auto& [e, scope] : elements) library["elements"].push_back(element_to_json(e));
  library["devices"] = nlohmann::json::array();
  for (const auto& [d, scope] : devices) library["devices"].push_back(venue_free_device_json(d));
  library["compatibleProducts"] = compatible_products(*pool);
  library["assets"] = assets_value(assets_json);
  library["libraryPath"] = library_db_path();
  fsx::write_at(into, kLibraryJson, json::dump_pretty(library));
  gate.check();

  nlohmann::json created_at;
  try {
    if (auto stored = store::get_meta(*pool, "createdAt")) created_at = *stored;
  } catch (const std::exception&) {
  }
  nlohmann::json project = nlohmann::json::object();
  project["schemaVersion"] = 1;
  project["name"] = current.name;
  project["kind"] = kind;
  project["editorVersion"] = kEditorVersion;
  project["createdAt"] = created_at;
  project["exportedAt"] = unix_now();
  project["sourcePath"] = current.path;
  fsx::write_at(into, kProjectJson, json::dump_pretty(project));
  step_hook().reach("export-written");
}

}  // namespace

void set_transfer_step_hook(std::function<void(std::string_view step)> hook) { step_hook().set(std::move(hook)); }

std::string export_project(const std::optional<std::string>& target, const std::string& assets_json) {
  const CurrentProject current = current_project();
  const fs::path db(current.path);
  if (!exists_any(db)) throw Error(fmt::format("当前工程库不存在：{}", current.path));

  std::string folder_text;
  if (target && !text::trim(*target).empty()) folder_text = std::string(text::trim(*target));
  else folder_text = fmt::format("{}/{}_{}.vrkproj", kExportsDir, safe_name(current.name), unix_now());
  const fs::path folder(folder_text);

  // A package is made outside the project: one inside it (by its written or
  // its resolved path, the project maybe reached another way) could go
  // through a linked folder of the project and write outside.
  const fs::path project_dir = db.has_parent_path() ? db.parent_path() : fs::path(".");
  if (auto rel = content_pack::place_in_project(project_dir, folder)) {
    std::string why;
    try {
      // The folder that would hold the package, to name a link on its way.
      const fs::path holder = fs::path(*rel).parent_path();
      if (!holder.empty()) (void)fsx::try_open_dir_within(project_dir, project_dir / holder);
    } catch (const Error& e) {
      why = "（" + e.message() + "）";
    }
    throw Error(fmt::format("导出位置不能在当前工程目录里面：{}{}", folder_text, why));
  }
  if (exists_any(folder)) throw Error(fmt::format("目标已存在，请换一个名字：{}", folder_text));
  // The project's folder, held from here: its database is read through it.
  fsx::Dir project;
  try {
    project = fsx::open_root(project_dir);
  } catch (const Error&) {
    throw Error(fmt::format("当前工程库不存在：{}", current.path));
  }
  const std::string db_name = db.filename().string();
  // The package is made under a name of this run's own (fsx::staged_name)
  // beside where it goes, in the folder above it (made with the folders
  // above that when missing), and put in place under its name only once it
  // is whole: a package stands at its name only whole. The folders are
  // held from the moment they are there: everything goes into them through
  // what is held, never by their paths again. What killed exports of this
  // computer staged there is removed first.
  const fs::path named = folder.filename().empty() ? folder.parent_path() : folder;
  const std::string final_name = named.filename().string();
  const fs::path parent = named.has_parent_path() ? named.parent_path() : fs::path(".");
  cmd::StopGate gate("导出被中断：收到停止信号", nullptr);
  std::optional<fsx::MadeFolder> above;
  std::optional<fsx::MadeFolder> made;
  try {
    try {
      above = fsx::make_folders(parent, false);
      // The folders above only hold the package: what else is in them is
      // opened as ever.
      fsx::finish_made(*above);
      tell_kept(above->dir, fsx::remove_dead_staged(above->dir, export_shape()));
      made = fsx::make_folder_in(above->dir, fsx::staged_name(final_name));
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::folder_replaced) throw export_replaced(folder_text);
      throw Error(fmt::format("创建导出目录失败: {}", e.message()));
    }
    if (!made) throw Error(fmt::format("创建导出目录失败: {}", std::strerror(EEXIST)));
    step_hook().reach("export-made");
    gate.check();
    write_package(made->dir, project, db_name, current, assets_json, gate);
    // Put in place, never over something that got there meanwhile, and
    // only while the staged name is still the folder held.
    if (!names_folder(above->dir, made->chain.back(), made->dir)) throw export_replaced(folder_text);
    gate.commit([&] {
      try {
        fsx::rename_at(above->dir, made->chain.back(), above->dir, final_name, false);
      } catch (const Error& e) {
        if (fsx::kind_at(above->dir, final_name) != fsx::Kind::none)
          throw Error(fmt::format("目标已存在，请换一个名字：{}", folder_text));
        throw Error(fmt::format("创建导出目录失败: {}", e.message()));
      }
      if (taken_back_unless_held(above->dir, final_name, made->chain.back(), made->dir))
        throw export_replaced(folder_text);
      made->chain.back() = final_name;
    });
    if (!fsx::leads_to(folder, made->dir)) throw export_replaced(folder_text);
    fsx::finish_made(*made);
  } catch (const std::exception& e) {
    // A failed or stopped export leaves nothing it made behind (a half
    // package would be taken for a whole one, and the same export refused
    // as existing); nor does one whose folder no longer stands at its
    // path. A step that failed because the folder was exchanged (SQLite
    // refuses a path through a link) is answered as what happened.
    const bool replaced = error_kind(e) == ErrorKind::folder_replaced ||
                          (made && !names_folder(above->dir, made->chain.back(), made->dir));
    fsx::MadeLeft left;
    if (made) left = fsx::remove_made_left(*made);
    if (above && !above->chain.empty() && fsx::names_at(above->dir).empty()) {
      const fsx::MadeLeft more = fsx::remove_made_left(*above);
      for (auto [into, part] : {std::pair{&left.own, &more.own}, std::pair{&left.foreign, &more.foreign},
                                std::pair{&left.replaced, &more.replaced}})
        if (!part->empty()) *into += (into->empty() ? "" : "；") + *part;
    }
    if (left) log::warn("transfer", "导出没有完成，留下了：" + left.text());
    if (cmd::stop_asked() && error_kind(e) != ErrorKind::folder_replaced) throw Error(export_stopped(folder_text, left));
    if (replaced) throw export_replaced(folder_text, left.for_refusal());
    throw;
  }
  return text::to_valid_utf8_lossy(folder_text);
}

// ---- Import ----

ProjectImportDto import_project(const std::string& src) {
  const fs::path source(src);
  std::error_code ec;
  const fs::path db = fs::is_directory(source, ec) ? source / kDatabaseFile : source;
  if (!exists_any(db) || !fsx::is_plain_name(db.filename().string()))
    throw Error(fmt::format("不是有效的工程包：{}", path_text(db)));
  Package pkg;
  pkg.folder = db.has_parent_path() ? db.parent_path() : fs::path(".");
  pkg.db_name = db.filename().string();
  try {
    pkg.dir = fsx::open_root(pkg.folder);  // the folder the user chose
  } catch (const Error& e) {
    throw Error(fmt::format("不是有效的工程包：{}（{}）", path_text(db), e.message()));
  }
  // Everything the import reads is looked at and read before anything is
  // written.
  check_package_files(pkg);
  const PackageContents contents = read_package_contents(pkg);
  check_package_database(pkg);
  const nlohmann::json project_doc = contents.project.value_or(nlohmann::json());
  const std::string name = text_member(project_doc, "name").value_or(kImportedName);
  auto library = resource_library();

  // The name is reduced to letters, digits, "-" and "_": one plain folder
  // name, whatever the package says. The new project is made under a name
  // of this run's own (fsx::staged_name) in the projects folder, and takes
  // its name there only once its database is copied whole: a killed import
  // leaves no folder that is listed as a project, and the next import
  // removes what it staged. The folder is held from the moment it is made:
  // the database is copied, checked, opened and made current through what
  // is held, never by its path again.
  const std::string base = fmt::format("{}_{}", safe_name(name), unix_now());
  cmd::StopGate gate("导入被中断：收到停止信号", nullptr);
  StagedFolder staged = stage_new_folder(kProjectsDir, base);
  fsx::MadeFolder& made = staged.made;
  fs::path new_folder = fs::path(kProjectsDir) / made.chain.front();
  // What refusals name: the project the user asked for (its name once it
  // has one), never the staged name.
  fs::path shown_folder = fs::path(kProjectsDir) / base;
  const CurrentProject previous = current_project();
  bool made_current = false;
  ProjectImportDto out;
  out.assets = nlohmann::json::array();
  try {
    step_hook().reach("import-made");
    gate.check();
    copy_package_database(pkg, made.dir, gate);
    step_hook().reach("import-copied");
    gate.check();
    if (!names_folder(staged.above.dir, made.chain.front(), made.dir)) throw import_replaced(shown_folder);
    const std::string staged_name = made.chain.front();
    const std::string placed = place_new_folder(staged.above.dir, staged_name, base);
    if (taken_back_unless_held(staged.above.dir, placed, staged_name, made.dir)) throw import_replaced(shown_folder);
    made.chain.front() = placed;
    new_folder = fs::path(kProjectsDir) / made.chain.front();
    shown_folder = new_folder;
    // Recorded absolute, as made: the current-project file outlives the
    // working folder of this run.
    const std::string new_db_text = path_text(absolute_path(new_folder / kDatabaseFile));
    gate.check();
    // Every file of the new database (its journal, log and index files
    // too) is reached from the folder held, and so is every later
    // connection of the pool opened on it, on any thread.
    store::PoolPtr pool;
    {
      store::HeldFolderFiles held(made.dir.fd(), kDatabaseFile, new_folder);
      // A new project that nobody edits yet: a lock an older package still
      // carries from its source would only block its editor.
      ignore_failure([&] { store::clear_lock_in_copy(held.file(kDatabaseFile)); });
      pool = open_database_in_folder(new_db_text);
    }
    step_hook().reach("import-opened");

    // The merges into the personal library and the new project's records,
    // up to its becoming the current project, are the import's commit: a
    // stop before it leaves the library as it was, one meanwhile waits for
    // it, and the import then finishes.
    gate.commit([&] {
      if (contents.library) {
        LibraryDocument doc = read_library_document(*contents.library);
        import_element_library(*library, doc.elements, out.report);
        import_device_library(*library, doc.devices, out.report);
        out.assets = std::move(doc.assets);
      }
      ignore_failure([&] {
        if (!contents.stage || text::trim(*contents.stage) == "null") return;
        store::save_stage(*pool, *contents.stage);
      });
      ignore_failure([&] {
        if (out.report.renamed.empty()) return;
        auto stage = store::load_stage(*pool);
        if (!stage) return;
        if (auto changed = remap_device_ids(*stage, out.report.renamed)) store::save_stage(*pool, *changed);
      });
      ignore_failure([&] {
        if (auto kind = text_member(project_doc, "kind")) store::set_meta(*pool, kWorkKindKey, *kind);
      });
      ignore_failure([&] { store::set_meta(*pool, "createdAt", nlohmann::json(std::to_string(unix_now())).dump()); });
      ignore_failure([&] { library::sync_elements(*library, *pool); });

      set_current_project(new_db_text, name);
      made_current = true;
    });
    step_hook().reach("import-current");
    // The cached pool follows the new current project, opened through the
    // folder held (it keeps it); a failure here is reported by the next
    // command that needs it.
    ignore_failure([&] {
      store::HeldFolderFiles held(made.dir.fd(), kDatabaseFile, new_folder);
      (void)project_library();
    });
    out.info = project_info(new_db_text, name, work_kind(*pool));
    // Answered only while the path recorded still leads to what was made.
    if (!fsx::leads_to(new_folder, made.dir)) throw import_replaced(shown_folder);
    fsx::finish_made(made);
  } catch (const std::exception& e) {
    // A failed or stopped import leaves nothing behind: what went into the
    // folder it made goes, and the folder too while it stands where it was
    // made; nothing else is touched. The current project is again the one
    // before. A step that failed because the folder was exchanged (SQLite
    // refuses a path through a link) is answered as what happened.
    const bool replaced = error_kind(e) == ErrorKind::folder_replaced ||
                          !names_folder(staged.above.dir, made.chain.front(), made.dir);
    if (made_current) ignore_failure([&] { set_current_project(previous.path, previous.name); });
    const fsx::MadeLeft left = fsx::remove_made_left(made);
    if (left) log::warn("transfer", "导入没有完成，留下了：" + left.text());
    if (cmd::stop_asked() && !made_current && error_kind(e) != ErrorKind::folder_replaced)
      throw Error(import_stopped(path_text(pkg.shown(pkg.db_name)), left));
    if (replaced) throw import_replaced(shown_folder, left.for_refusal());
    throw;
  }
  return out;
}

// ---- Export folder and package list ----

std::string default_export_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::path dir = ec ? fs::path(kExportsDir) : cwd / "exports";
  fs::create_directories(dir, ec);
  return path_text(dir);
}

std::string package_display_name(const std::string& folder) {
  const fs::path p(folder);
  if (auto body = read_listed_file(p / kProjectJson, kMaxPackageJsonBytes))
    if (auto name = text_member(json::parse_generic(*body), "name")) return *name;
  fs::path last = p.filename();
  if (last.empty()) last = p.parent_path().filename();
  if (!last.empty() && last != "." && last != "..") return path_text(last);
  return "工程";
}

std::vector<PackageEntry> list_project_packages() {
  struct Found {
    PackageEntry entry;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Found> found;
  auto scan = [&](const char* root, const char* kind, bool folders_only) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (folders_only && !it->is_directory(e2)) continue;
      // What an export or an import is still making is no package yet.
      if (fsx::is_atomic_temp_name(it->path().filename().string())) continue;
      if (!exists_any(it->path() / kDatabaseFile)) continue;
      Found f;
      f.entry.path = path_text(it->path());
      f.entry.name = package_display_name(it->path().native());
      f.entry.kind = kind;
      auto t = fs::last_write_time(it->path(), e2);
      if (!e2) f.time = t;
      found.push_back(std::move(f));
    }
  };
  scan(kProjectsDir, "project", false);
  scan(kExportsDir, "package", true);

  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    const bool ap = a.entry.kind == "project", bp = b.entry.kind == "project";
    if (ap != bp) return ap;
    if (a.entry.kind != b.entry.kind) return false;
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.time && b.time) return *a.time > *b.time;
    return false;
  });
  std::vector<PackageEntry> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.entry));
  return out;
}

}  // namespace tavik::lib
