// Adopting an existing project folder, and the recent-projects index.
#include "engine/engine/project/adopt.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/kept_copy.hpp"
#include "engine/engine/store/store.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/project_lock.hpp"
#include "common/step_hook.hpp"
#include "common/staged.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

template <>
struct tavik::json::Schema<tavik::project::IndexEntry> {
  static constexpr const char* name = "struct IndexEntry";
  static auto fields() {
    return json::fields(json::req("path", &tavik::project::IndexEntry::path),
                        json::req("added_at", &tavik::project::IndexEntry::added_at));
  }
};

namespace tavik::project {

namespace fs = std::filesystem;

std::optional<std::string> folder_name(const fs::path& dir) {
  std::optional<std::string> last;
  for (const auto& piece : dir) {
    std::string s = piece.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return text::to_valid_utf8_lossy(*last);
}

namespace {

struct LoadedIndex {
  std::vector<IndexEntry> entries;
  bool malformed = false;  // a file is there but could not be read as an index
};

LoadedIndex load_index_checked() {
  LoadedIndex out;
  fs::path path = index_path();
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return out;
  auto body = fsx::try_read_file(path);
  if (!body) {
    out.malformed = true;
    return out;
  }
  try {
    out.entries = json::read<std::vector<IndexEntry>>(*body);
  } catch (const std::exception&) {
    out.malformed = true;
  }
  return out;
}

// Moves a malformed index aside so that saving a new one does not destroy
// what the user had.
void keep_aside(const fs::path& path) {
  fs::path aside = path;
  aside += fmt::format(".broken-{}", lib::unix_now_ms());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log::warn("project", fmt::format("工程索引无法解析，挪开失败 {}：{}", path_text(path), ec.message()));
    throw Error(fmt::format("写工程索引失败 {}：{}", path_text(path), ec.message()));
  }
  log::warn("project", fmt::format("工程索引无法解析，已另存为 {}", path_text(aside)));
}

}  // namespace

fs::path index_path() {
  fs::path base;
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata && text::is_valid_utf8(appdata)) {
    base = fs::path(appdata) / "Orvane";
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = fs::path(xdg) / "Orvane";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config" / "Orvane";
  } else {
    base = ".";
  }
  return base / "projects.json";
}

std::vector<IndexEntry> load_index() { return load_index_checked().entries; }

std::string index_json(const std::vector<IndexEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["path"] = e.path;
    o["added_at"] = e.added_at;
    arr.push_back(std::move(o));
  }
  return json::dump_pretty(arr);
}

void save_index(const std::vector<IndexEntry>& entries) {
  fs::path path = index_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      throw Error(fmt::format("创建应用目录失败 {}：{}", path_text(path.parent_path()), ec.message()));
  }
  std::string body = index_json(entries);
  try {
    fsx::atomic_write(path, body);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写工程索引失败 {}：{}", path_text(path), error_text(e)));
  }
}

std::string adopt_outcome_json(const AdoptOutcome& o) {
  nlohmann::ordered_json j;
  j["dir"] = o.dir;
  j["name"] = o.name;
  j["kind"] = o.kind;
  j["gridW"] = o.grid_w;
  j["gridH"] = o.grid_h;
  j["wroteProjectJson"] = o.wrote_project_json;
  j["backup"] = o.backup ? nlohmann::ordered_json(*o.backup) : nlohmann::ordered_json(nullptr);
  j["skillVersion"] = o.skill_version;
  return json::dump(j);
}

namespace {

void adopt_into(const fsx::Dir& root, const fs::path& dir, store::Pool& pool, AdoptOutcome& out);

constexpr std::string_view kBackupName = "data.sqlite.before-adopt.bak";

// Never destroyed: an interrupt's thread may meet it while the process ends.
StepHook& step_hook() {
  static auto* h = new StepHook;
  return *h;
}

void check_stop(const AdoptStops& stops) {
  if (stops.check) stops.check();
}

// Removes `name` and the files SQLite keeps beside it from `root`, those
// that are there; failures are left for the next adoption's tidy.
void remove_with_side_files(const fsx::Dir& root, const std::string& name) {
  for (const char* side : {"", "-journal", "-wal", "-shm"}) {
    try {
      fsx::remove_at(root, name + side);
    } catch (const Error&) {
    }
  }
}

// Removes the backups that adoptions of this computer no longer running
// staged in the folder (named by their own name and process id): a regular
// file, with the files SQLite kept beside it; nothing else.
void remove_dead_staged_backups(const fsx::Dir& root) {
  fsx::StagedShape shape;
  shape.target = std::string(kBackupName);
  shape.file = true;
  for (const auto& kept : fsx::remove_dead_staged(root, shape).kept)
    log::warn("project", fmt::format("{} 里的{}是已结束的接入留下的名字，但不是它写的备份，没有删它",
                                     path_text(root.path()), kept));
}

// One adoption of a folder at a time, between processes too: the folder
// itself is locked (flock on the folder held; nothing is made in it). An
// adoption that finds another at work says at once what it waits for and
// waits its turn, a stop ending the wait; it then finds that one's backup
// in place.
class AdoptionTurn {
public:
  AdoptionTurn(const fsx::Dir& root, const fs::path& dir, const AdoptStops& stops)
      : fd_(::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw Error(fmt::format("打开目录 {} 失败：{}", path_text(dir), std::strerror(errno)));
    for (int waits = 0;; ++waits) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const int e = errno;
        ::close(fd_);
        throw Error(fmt::format("打开目录 {} 失败：{}", path_text(dir), std::strerror(e)));
      }
      if (waits == 0) {
        const auto holder = fsx::lock_holder(fd_);
        log::warn("project", fmt::format("另一个接入{}正在接入 {}：这次接入等它做完再开始，等的时候什么也不写；"
                                         "不想等可以按 Ctrl-C",
                                         holder ? fmt::format("（进程 {}）", *holder) : std::string(), path_text(dir)));
      }
      try {
        check_stop(stops);
      } catch (...) {
        ::close(fd_);
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~AdoptionTurn() { ::close(fd_); }
  AdoptionTurn(const AdoptionTurn&) = delete;
  AdoptionTurn& operator=(const AdoptionTurn&) = delete;

private:
  int fd_ = -1;
};

// What becomes of the backup name: a backup is made (none there, or one
// that reads as an empty database, made again), or the one there is kept.
enum class BackupPlan { make, remake, keep };

BackupPlan plan_backup(const fsx::Dir& root, const fs::path& backup, const AdoptStops& stops) {
  switch (fsx::kind_at(root, kBackupName)) {
    case fsx::Kind::none: return BackupPlan::make;
    case fsx::Kind::file: break;
    default: return BackupPlan::keep;  // not a file: not ours to judge
  }
  store::KeptCopy found;
  try {
    found = store::read_kept_copy(root, std::string(kBackupName), stops.asked);
  } catch (const std::exception& e) {
    check_stop(stops);
    throw Error(fmt::format("读工程库备份失败 {}：{}", path_text(backup), error_text(e)));
  }
  switch (found.kind) {
    case store::KeptCopy::whole: return BackupPlan::keep;
    case store::KeptCopy::empty: return BackupPlan::remake;
    case store::KeptCopy::damaged:
      throw Error(fmt::format("工程库备份读不完整，没有接入工程：{}（{}）；它可能还有你要留的东西，"
                              "把它挪到别处后再接入，会重新备份",
                              path_text(backup), found.what));
    case store::KeptCopy::unfinished:
      throw Error(fmt::format("工程库备份读不完整，没有接入工程：{}（{}）；用 SQLite 打开它一次让它收尾，"
                              "或把它连同旁边的文件挪到别处，再接入",
                              path_text(backup), found.what));
  }
  return BackupPlan::keep;
}

}  // namespace

void set_adopt_step_hook(std::function<void(std::string_view step)> hook) { step_hook().set(std::move(hook)); }

AdoptOutcome adopt_project(const fs::path& dir) { return adopt_project(dir, AdoptStops{}); }

AdoptOutcome adopt_project(const fs::path& dir, const AdoptStops& stops) {
  AdoptOutcome out;
  out.dir = path_text(dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Error(fmt::format("不是目录：{}", out.dir));
  // A linked database, database side file or state folder is refused before
  // anything is read or copied; what follows is made from the folder held
  // open here.
  refuse_linked_parts(dir);
  const fsx::Dir root = fsx::open_root(dir);
  if (fsx::kind_at(root, "data.sqlite") != fsx::Kind::file)
    throw Error(fmt::format("这不是工程目录（缺 data.sqlite）：{}\n请确认路径指向工程目录本身", out.dir));
  check_stop(stops);
  const AdoptionTurn turn(root, dir, stops);

  const fs::path backup = dir / kBackupName;
  remove_dead_staged_backups(root);
  const BackupPlan plan = plan_backup(root, backup, stops);
  // The backup is written under a name of this run's own, read back whole,
  // and put in place only then; a stop or a failure before that removes it.
  std::optional<std::string> staged;
  bool placed = false;
  store::PoolPtr pool;
  try {
    if (plan != BackupPlan::keep) {
      check_stop(stops);
      staged = fsx::staged_name(kBackupName);
      step_hook().reach("adopt-backup");
      try {
        // The database read from the folder held, never by its path.
        store::backup_file(root, "data.sqlite", root, *staged, stops.asked);
      } catch (const Error& e) {
        check_stop(stops);
        // A damaged project is named as such, not its backup.
        throw Error(fmt::format("备份工程库失败 {}：{}", path_text(backup),
                                store::named_damage(root, "data.sqlite", e).message()));
      } catch (const std::exception& e) {
        check_stop(stops);
        throw Error(fmt::format("备份工程库失败 {}：{}", path_text(backup), error_text(e)));
      }
      step_hook().reach("adopt-backed-up");
      check_stop(stops);
    }
    const auto commit = [&] {
      if (staged) {
        try {
          // The journal of a backup made again would be rolled back into
          // the new one: it goes first.
          if (plan == BackupPlan::remake) fsx::remove_at(root, std::string(kBackupName) + "-journal");
          fsx::rename_at(root, *staged, root, kBackupName, plan == BackupPlan::remake);
        } catch (const Error& e) {
          throw Error(fmt::format("备份工程库失败 {}：{}", path_text(backup), e.message()));
        }
        staged.reset();
        placed = true;
        out.backup = path_text(backup);
      }
      // The database and SQLite's files beside it are reached from the
      // folder held, never by its path again.
      store::HeldFolderFiles held(root.fd(), "data.sqlite", dir);
      try {
        pool = store::open(held.file("data.sqlite"));
      } catch (const std::exception& e) {
        throw Error(fmt::format("打开工程库失败：{}", error_text(e)));
      }
    };
    if (stops.commit) stops.commit(commit);
    else commit();
    step_hook().reach("adopt-opened");
    adopt_into(root, dir, *pool, out);
  } catch (...) {
    pool.reset();
    if (staged) remove_with_side_files(root, *staged);
    // A failed adoption takes back the backup it made.
    if (placed) {
      try {
        fsx::remove_at(root, kBackupName);
      } catch (const Error&) {
      }
    }
    throw;
  }
  pool.reset();
  return out;
}

namespace {

void adopt_into(const fsx::Dir& root, const fs::path& dir, store::Pool& pool, AdoptOutcome& out) {
  std::vector<store::Canvas> levels;
  try {
    levels = store::list_canvases(pool);
  } catch (const std::exception& e) {
    throw Error(fmt::format("读画布失败：{}", error_text(e)));
  }
  std::string layout = "row-major";
  const store::Canvas* first = nullptr;
  for (const auto& c : levels) {
    if (!first || c.ord < first->ord) first = &c;
  }
  if (first) {
    out.grid_w = first->width;
    out.grid_h = first->height;
    layout = first->layout;
  }

  std::optional<nlohmann::json> pj;
  std::optional<std::string> body;
  try {
    body = fsx::read_at(root, "project.json", kMaxProjectJsonBytes);
  } catch (const Error& e) {
    // A file past the bound is the user's: refused, never replaced.
    if (fsx::is_too_large_refusal(e.message())) throw;
  }
  if (body && text::is_valid_utf8(*body)) {
    auto doc = tavik::json::parse_generic(*body);
    if (!doc.is_discarded()) pj = std::move(doc);
  }
  if (pj && pj->is_object()) {
    auto n = pj->find("name");
    if (n != pj->end() && n->is_string() && !text::trim(n->get_ref<const std::string&>()).empty())
      out.name = n->get<std::string>();
  }
  if (out.name.empty()) out.name = folder_name(dir).value_or("未命名工程");
  out.kind = "interactive";
  if (pj && pj->is_object()) {
    auto k = pj->find("kind");
    if (k != pj->end() && k->is_string()) out.kind = k->get<std::string>();
  }
  if (!pj) {
    nlohmann::json doc = nlohmann::json::object();
    doc["adopted"] = true;
    doc["createdAt"] = lib::unix_now_ms();
    doc["grid"] = {{"h", out.grid_h}, {"w", out.grid_w}};
    doc["kind"] = "interactive";
    doc["layout"] = layout;
    doc["name"] = out.name;
    doc["schemaVersion"] = 1;
    try {
      fsx::write_at(root, "project.json", json::dump_pretty(doc));
    } catch (const std::exception& e) {
      throw Error(fmt::format("写 project.json 失败：{}", error_text(e)));
    }
    out.wrote_project_json = true;
  }

  try {
    out.skill_version = sync_skill_files(root, dir, std::nullopt, false).version;
  } catch (const std::exception&) {
    out.skill_version.clear();
  }

  std::string key = normalize_path(dir);
  LoadedIndex index = load_index_checked();
  bool known = false;
  for (const auto& e : index.entries) {
    if (normalize_path(fs::path(e.path)) == key) {
      known = true;
      break;
    }
  }
  if (!known) {
    if (index.malformed) keep_aside(index_path());
    index.entries.push_back({out.dir, lib::unix_now_ms()});
    save_index(index.entries);
  }
}

}  // namespace

}  // namespace tavik::project
