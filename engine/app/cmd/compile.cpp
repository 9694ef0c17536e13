// The compile command: master files into the project database under the
// edit lock, with a snapshot taken before anything is compiled.
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/project_lock.hpp"
#include "common/step_hook.hpp"
#include "common/sys.hpp"
#include "common/temp_dir.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "engine/engine/publish/publish.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/journal.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAction = "编译";

// Never destroyed: an interrupt's thread may meet it while the process ends.
StepHook& step_hook() {
  static auto* h = new StepHook;
  return *h;
}

void reach(std::string_view step) { step_hook().reach(step); }

// What a dry run says when a save to master text stopped before it was done.
constexpr std::string_view kUnfinishedSave =
    "上次保存没做完就停了：只检查时不把它做完，这次读的是正本现在的样子（有的可能已换成那次保存的内容）；"
    "下次编译或在编辑器里保存时会先把它做完";

}  // namespace

std::string command_for(const fs::path& qvx, std::string_view path_env) {
  std::size_t at = 0;
  while (at <= path_env.size()) {
    std::size_t end = path_env.find(':', at);
    if (end == std::string_view::npos) end = path_env.size();
    const fs::path dir(std::string(path_env.substr(at, end - at)));
    at = end + 1;
    if (!dir.is_absolute()) continue;  // an empty or relative entry depends on the folder run in
    const fs::path candidate = dir / "qvx";
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) continue;
    // The first qvx on the path is the one the name runs: ours, or another.
    if (fs::equivalent(candidate, qvx, ec) && !ec) return "qvx";
    break;
  }
  return project::path_text(qvx);
}

std::optional<std::string> command_name() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  const std::string_view search = path_env ? path_env : "";
  if (text::to_lower(text::to_valid_utf8_lossy(exe.stem().string())) == "qvx") return command_for(exe, search);
  fs::path beside = exe.parent_path() / "qvx";
  if (fs::is_regular_file(beside, ec)) return command_for(beside, search);
  return std::nullopt;
}

namespace {

// Copy of the database before compiling, written beside its final name and
// renamed over it, so an earlier snapshot is replaced only by a complete one.
// The copy does not carry this run's own edit lock, so restoring it does not
// lock the project for the next run. The state folder is held open from the
// project folder: the names in it are removed and renamed there; SQLite
// writes the copy by its path, refusing a link on the way.
// The copy a snapshot is written to first, and the journal SQLite keeps
// beside it while it writes: what an interrupted snapshot leaves (the name is
// written only under the project lock, so one found there is a stopped
// run's).
void remove_snapshot_copy(const fsx::Dir& state, const std::string& tmp_name) {
  for (const std::string& n : {tmp_name, tmp_name + "-journal", tmp_name + "-wal", tmp_name + "-shm"}) {
    const fsx::Kind kind = fsx::kind_at(state, n);
    if (kind == fsx::Kind::file || kind == fsx::Kind::link) fsx::remove_at(state, n);
  }
}

// Takes the snapshot unless the run is stopped meanwhile: the copy being
// written is abandoned and removed, and `gate` then throws its stop. One
// large row is copied in one step of the database, which no stop reaches: an
// interrupt that ends the process before that step is over removes the copy
// too.
std::optional<fs::path> take_snapshot(store::Pool& db, const fs::path& project_dir, const std::string& me,
                                      StopGate& gate) {
  const fs::path target = snapshot_path(project_dir);
  const std::string name = target.filename().string();
  const std::string tmp_name = name + ".tmp";
  std::shared_ptr<const fsx::Dir> state;
  struct Guard {
    std::uint64_t id = 0;
    ~Guard() { drop_on_interrupt(id); }
  } guard;
  bool reached = false;
  const auto stop = [&] {
    if (!reached) {
      reached = true;
      reach("snapshot");
    }
    return stop_asked();
  };
  try {
    state = std::make_shared<const fsx::Dir>(fsx::open_dir_within(project_dir, target.parent_path(), true));
    remove_snapshot_copy(*state, tmp_name);
    guard.id = on_interrupt([state, tmp_name] {
      try {
        remove_snapshot_copy(*state, tmp_name);
      } catch (const std::exception&) {
      }
    });
    {
      // The copy and its side files are reached from the state folder held
      // open here: a link swapped in for it meanwhile cannot lead them out.
      // The path's text only names them (the project folder as the user
      // named it may be reached through a link, which the database refuses).
      std::error_code ec;
      const fs::path root = fs::canonical(project_dir, ec);
      const fs::path folder = (ec ? project_dir : root) / target.parent_path().filename();
      store::HeldFolderFiles held(state->fd(), tmp_name, folder);
      const fs::path tmp = held.file(tmp_name);
      // The copy is read back whole before it counts; a stop ends that
      // reading too.
      store::vacuum_into(db, tmp, stop, [] { reach("snapshot-check"); });
      if (fsx::kind_at(*state, tmp_name) != fsx::Kind::file)
        throw Error("快照没有写进 " + project::path_text(target.parent_path()));
      store::release_lock_in_copy(tmp, me);
    }
    // A log left beside the old snapshot by a reader must not be read with
    // the new one.
    for (const char* side : {"-wal", "-shm"}) {
      const fsx::Kind kind = fsx::kind_at(*state, name + side);
      if (kind == fsx::Kind::file || kind == fsx::Kind::link) fsx::remove_at(*state, name + side);
    }
    fsx::rename_at(*state, tmp_name, *state, name);
    return target;
  } catch (const std::exception& e) {
    if (state) {
      try {
        remove_snapshot_copy(*state, tmp_name);
      } catch (const std::exception&) {
      }
    }
    // Stopped while it was written: the run stops here.
    if (stop_asked()) gate.check();
    log::err("[编译] ⚠ 写前快照失败（继续编译）：" + error_text(e));
    return std::nullopt;
  }
}

// Master files behind links: a link in the levels folder that dangles or
// leads outside the project is refused.
void check_master_links(const fs::path& project_dir) {
  const fs::path levels = project_dir / project::u8path(project::kLevelsDir);
  std::error_code ec;
  fs::directory_iterator it(levels, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code lec;
    if (!it->is_symlink(lec) || lec) continue;
    std::string name = it->path().filename().string();
    if (!project::is_master_file_name(name)) continue;
    const std::string shown = project::path_text(fs::path(project::u8path(project::kLevelsDir)) / it->path().filename());
    std::error_code sec;
    if (!fs::exists(it->path(), sec)) {
      throw Error("正本「" + shown + "」是一个链接，但它指向的文件不存在：把正本文件本身放进 " +
                  std::string(project::kLevelsDir) + "/");
    }
    if (!fsx::is_within(project_dir, it->path())) {
      throw Error("正本「" + shown + "」是一个链接，指到了工程目录外：正本只能是工程目录里的文件（把文件本身放进 " +
                  std::string(project::kLevelsDir) + "/）");
    }
  }
}

// A size as people read it: "3.0 GB", "12.5 MB", "900 KB".
std::string size_text(std::uint64_t bytes) {
  char buf[32];
  if (bytes >= (1ull << 30)) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / (1ull << 30));
  else if (bytes >= (1ull << 20)) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1ull << 20));
  else std::snprintf(buf, sizeof buf, "%llu KB", static_cast<unsigned long long>((bytes + 1023) / 1024));
  return buf;
}

// Leaves out the masters that cannot be read or are not UTF-8 (after a
// byte-order mark), each named in `skipped`.
void skipped_unreadable(std::vector<fs::path>& masters, std::vector<std::string>& skipped) {
  std::vector<fs::path> kept;
  for (auto& m : masters) {
    // Read as the compile reads it (by descriptor, never through a link
    // swapped in): what is found readable here is what it compiles.
    std::optional<std::string> text;
    try {
      text = compile::master_bytes(m);
    } catch (const Error&) {
    }
    if (text && text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
    if (text && text::is_valid_utf8(*text)) {
      kept.push_back(std::move(m));
      continue;
    }
    skipped.push_back("正本「" + project::path_text(fs::path(project::u8path(project::kLevelsDir)) / m.filename()) +
                      (text ? "」不是 UTF-8 编码" : "」读不出") +
                      "：这次没有编译它，它里面的关卡在库里保持原样（能读、是 UTF-8 后再编译）");
  }
  masters = std::move(kept);
}

bool missing_or_empty(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return true;
  if (st.type() != fs::file_type::regular) return false;
  auto size = fs::file_size(file, ec);
  return !ec && size == 0;
}

// Takes back the database a failed compile made where none (or an empty
// file) stood: its log files and the database itself go, or it is emptied
// again. Returns what could not be taken back, named.
std::optional<std::string> put_back_fresh_database(const fs::path& project_dir, bool was_missing) {
  try {
    const fsx::Dir root = fsx::open_root(project_dir);
    for (const char* side : {"data.sqlite-wal", "data.sqlite-shm", "data.sqlite-journal"})
      if (fsx::kind_at(root, side) == fsx::Kind::file) fsx::remove_at(root, side);
    if (fsx::kind_at(root, "data.sqlite") == fsx::Kind::file) {
      if (was_missing) fsx::remove_at(root, "data.sqlite");
      else fsx::write_at(root, "data.sqlite", "");
    }
  } catch (const std::exception& e) {
    return "这次新建的工程库没能撤回（" + error_text(e) + "）：把 data.sqlite 删掉后再编译，会按正本重建";
  }
  return std::nullopt;
}

// A database in a folder of this run's own under the user's private
// temporary folder, removed with it: what a dry run checks against where the
// project's database is missing or empty, so that it creates nothing there.
struct ScratchDatabase {
  fs::path dir;
  ScratchDatabase() {
    std::string pattern = (sys::private_temp_dir() / "compile-check-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw Error("只检查用的临时工程库没建起来：" + pattern);
    dir = pattern;
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  ~ScratchDatabase() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void mirror_personal_library(store::Pool& project_db) {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !text::is_valid_utf8(appdata)) return;
  fs::path lib_path = fs::path(appdata) / "Orvane" / "library.db";
  std::error_code ec;
  if (!fs::is_regular_file(lib_path, ec)) return;
  store::PoolPtr lib;
  try {
    lib = store::open(lib_path);
  } catch (const std::exception&) {
    return;
  }
  try {
    library::sync_elements(*lib, project_db);
  } catch (const std::exception& e) {
    log::err("[compile] 镜像全局元件库失败（忽略）：" + error_text(e));
  }
}

}  // namespace

std::string instance_id(std::string_view name) {
  return std::string(name) + ":" + lib::computer_name() + ":" + std::to_string(::getpid());
}

std::string editor_lock_owner() { return instance_id("editor"); }

void sync_skill(const fs::path& project_dir) {
  try {
    const auto sync = project::sync_skill_files(project_dir, command_name(), false);
    if (auto note = project::skill_sync_note(sync)) log::err(*note);
  } catch (const std::exception& e) {
    log::err("[skill] 同步失败（忽略）：" + error_text(e));
  }
}

std::vector<fs::path> list_masters(const fs::path& project_dir) {
  std::vector<std::pair<std::string, fs::path>> kept;
  std::error_code ec;
  fs::directory_iterator it(project_dir / project::u8path(project::kLevelsDir), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    std::string name = it->path().filename().string();
    if (!project::is_master_file_name(name)) continue;
    kept.emplace_back(std::move(name), it->path());
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

std::vector<std::string> check_master_folder(const fs::path& project_dir) {
  project::refuse_linked_parts(project_dir);
  std::vector<std::string> warnings;
  const fs::path levels = project_dir / project::u8path(project::kLevelsDir);
  std::error_code ec;
  fs::directory_iterator it(levels, ec);
  if (ec) return warnings;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!project::is_master_file_name(name)) continue;
    const std::string shown = project::path_text(fs::path(project::u8path(project::kLevelsDir)) / it->path().filename());
    std::error_code sec;
    const auto st = fs::status(it->path(), sec);
    if (sec || st.type() == fs::file_type::not_found) continue;  // a dangling link: check_master_links says so
    if (st.type() != fs::file_type::regular) {
      warnings.push_back("「" + shown + "」不是普通文件（文件夹、管道或设备）：没有读，也没有改动它");
      continue;
    }
    const auto size = fs::file_size(it->path(), sec);
    if (!sec && size > project::kMaxMasterBytes)
      throw Error("正本「" + shown + "」有 " + size_text(size) + "，超过正本的上限 " +
                  size_text(project::kMaxMasterBytes) + "：正本是纯文本，一关用不到这么大；把它拆开或移出 " +
                  std::string(project::kLevelsDir) + "/ 再来");
  }
  // Masters in a sub-folder of the levels folder are not compiled: each
  // such folder is named once, with the count of the masters it holds.
  std::map<std::string, std::size_t> nested;
  fsx::walk(levels, [&](const fsx::WalkEntry& e) {
    if (e.depth == 1) {
      // A folder named like a master is named above already.
      return e.type == fsx::EntryType::folder && !project::is_master_file_name(e.name) ? fsx::WalkStep::next
                                                                                       : fsx::WalkStep::skip;
    }
    if (e.type == fsx::EntryType::file && project::is_master_file_name(e.name))
      ++nested[e.rel.substr(0, e.rel.find('/'))];
    return fsx::WalkStep::next;
  });
  for (const auto& [folder, count] : nested)
    warnings.push_back("「" + std::string(project::kLevelsDir) + "/" + text::to_valid_utf8_lossy(folder) +
                       "/」是子文件夹，里面的 " + std::to_string(count) + " 份 .md 没有编译：只编译直接放在 " +
                       std::string(project::kLevelsDir) + "/ 下的正本，要编译就把它们移到 " +
                       std::string(project::kLevelsDir) + "/ 下");
  return warnings;
}

fs::path snapshot_path(const fs::path& project_dir) { return project_dir / ".vrk" / "before-compile.sqlite"; }

// The first of `parts` that exists and this process may not write, if any.
static std::optional<fs::path> first_unwritable(std::initializer_list<fs::path> parts) {
  for (const fs::path& p : parts) {
    std::error_code ec;
    if (p.empty() || !fs::exists(p, ec)) continue;
    if (::access(p.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) return p;
  }
  return std::nullopt;
}

// The first of the database, its log files and its folder that this process
// may not write, if any.
static std::optional<fs::path> unwritable_part(const fs::path& db_path) {
  const std::string base = db_path.string();
  return first_unwritable({db_path, fs::path(base + "-wal"), fs::path(base + "-shm"), db_path.parent_path()});
}

static Error read_only_project(const fs::path& part) {
  return Error("工程不能写入：" + project::path_text(part) + "（只读：没有写权限，或在只读的磁盘上）——改成可写再来");
}

// Why the project database `db_path` did not open (`e`); `checked` is the
// file SQLite's own check reads to tell damage (the database itself, or the
// copy a dry run opened); `writing`: the open was to write.
static Error open_failure(const fs::path& db_path, const std::exception& e, const fs::path& checked, bool writing) {
  if (error_kind(e) == ErrorKind::outside_project) return Error(ErrorKind::outside_project, error_text(e));
  // Another program keeps it locked: no damage, and nothing was written.
  if (error_kind(e) == ErrorKind::database_busy)
    return Error(ErrorKind::database_busy, "工程库打不开：" + project::path_text(db_path) +
                                               " 正被另一个程序占着，等了 5 秒它还没放开：什么也没有改动；等它结束后再试");
  // A project that cannot be written is no damaged one.
  if (writing)
    if (auto part = unwritable_part(db_path)) return read_only_project(*part);
  std::string msg = "工程库打不开：" + project::path_text(db_path) + "（" + error_text(e) + "）";
  // A restore is advised only for a file SQLite's own check finds damaged:
  // a full disk, a second link or no regular file are named above, and a
  // restore would drop every edit since the snapshot.
  if (!store::damaged(checked)) return Error(msg);
  msg += "——文件可能已损坏。";
  const fs::path snap = snapshot_path(db_path.parent_path());
  std::error_code ec;
  if (fs::is_regular_file(snap, ec))
    msg += "可以用写前快照恢复：先把坏的 data.sqlite 移到别处，再把 " + project::path_text(snap) +
           " 复制成 data.sqlite";
  else
    msg += "没有写前快照可用；有备份的话，把备份复制成 data.sqlite";
  return Error(msg);
}

store::PoolPtr open_project_database(const fs::path& db_path) {
  // Links at the database, its folder parts and its side files are refused
  // with their own message, not taken for damage.
  project::refuse_linked_parts(db_path.parent_path());
  try {
    return store::open(db_path);
  } catch (const std::exception& e) {
    throw open_failure(db_path, e, db_path, true);
  }
}

// The project database as a dry run reads it: a copy in `scratch`, made
// without writing anything in the project (no log files, no upgrade of an
// older layout: those happen to the copy). A stop ends the copy and its
// check, and the run stops there (`gate`).
static store::PoolPtr open_copy_for_checking(const fs::path& db_path, const fs::path& scratch, StopGate& gate) {
  project::refuse_linked_parts(db_path.parent_path());
  const fs::path copy = scratch / "data.sqlite";
  // A copy that does not fit in the scratch folder is no fault of the
  // project: named as what it is.
  const auto scratch_full = [&](const std::exception& e) {
    return Error(ErrorKind::disk_full, "只检查用的工程库副本放不下：" + project::path_text(scratch) + "（" + error_text(e) +
                                           "）——临时文件夹所在的磁盘满了：工程什么也没有改动；在那里腾出空间再检查");
  };
  try {
    store::copy_as_it_stands(fsx::open_root(db_path.parent_path()), db_path.filename().string(), copy,
                             [] { return stop_asked(); });
  } catch (const std::exception& e) {
    if (stop_asked()) gate.check();
    if (error_kind(e) == ErrorKind::disk_full) throw scratch_full(e);
    // A copy that fails its check is the project's own damage: named with
    // the way back, as a project that does not open.
    throw open_failure(db_path, e, copy, false);
  }
  try {
    return store::open(copy);
  } catch (const std::exception& e) {
    if (error_kind(e) == ErrorKind::disk_full) throw scratch_full(e);
    throw open_failure(db_path, e, copy, false);
  }
}

// One line for each grid of the project (project.json and its levels) that
// needs more standard universes than the light output carries: publish and
// run refuse it before they bake, so the compile says so first.
static std::vector<std::string> grid_warnings(store::Pool& db, const fs::path& project_dir) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> grids;
  if (auto meta = project::read_project_meta(project_dir)) grids.emplace_back(meta->grid_w, meta->grid_h);
  for (const auto& c : store::list_canvases(db)) grids.emplace_back(c.width, c.height);
  std::vector<std::string> out;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& g : grids) {
    if (std::find(seen.begin(), seen.end(), g) != seen.end()) continue;
    seen.push_back(g);
    if (auto why = publish::grid_overflow(g.first, g.second))
      out.push_back("格阵 " + *why + "：universe 超出 255 上限，qvx publish 和 qvx run 会在烘焙前拒绝它，请缩小格阵");
  }
  return out;
}

void set_compile_step_hook(std::function<void(std::string_view step)> hook) { step_hook().set(std::move(hook)); }

// How often a run waiting for the project's turn looks again.
static constexpr std::chrono::milliseconds kTurnLook{100};

void reach_compile_step(std::string_view step) { reach(step); }

void take_project_turn(std::optional<fsx::ProjectLock>& turn, const fs::path& project_dir,
                       const std::function<void(int waits)>& waiting) {
  for (int waits = 0;; ++waits) {
    turn.emplace(project_dir, ".vrk", fsx::ProjectLock::IfFree{});
    if (turn->held()) return;
    turn.reset();
    if (waiting) waiting(waits);
    std::this_thread::sleep_for(kTurnLook);
  }
}

// Takes the project lock: at once when it is free; otherwise another
// program's save or compile of this project holds it, and this run waits
// for its turn, unless the edit lock names a holder this run would be
// refused by once its turn came (another qvx compiling, the editor saving):
// that refuses it at once, as a publish or an import beside it is refused.
// A run that waits (one that takes the lock over by force among them) says
// so at once, naming the holder, and keeps to it: one holder, one message.
// The holder it said it waits for takes the edit lock only after it took
// the turn; a command-line run or a publish of that process gives it back
// when done, and this run goes on waiting for it instead of being refused
// by it.
static void wait_for_project_turn(std::optional<fsx::ProjectLock>& turn, const fs::path& project_dir,
                                  const CompileRequest& request) {
  const std::string me = instance_id(request.writer == "editor" ? "editor" : "cli");
  const fs::path db_path = project_dir / "data.sqlite";
  store::PoolPtr db;
  std::optional<long> waiting_for;
  // True when the edit lock is now held by a run of the process this run
  // said it waits for, one that gives it back when done (not the editor).
  const auto held_by_awaited = [&] {
    if (!waiting_for) return false;
    try {
      const auto live = store::live_lock_owner(store::lock_state(*db));
      return live && owner_pid_here(*live) == waiting_for && lock_holder_name(*live) != "编辑器";
    } catch (const std::exception&) {
      return false;
    }
  };
  take_project_turn(turn, project_dir, [&](int waits) {
    // Read as it stands (no schema brought up to date, nothing created).
    if (!db && !missing_or_empty(db_path)) {
      try {
        project::refuse_linked_parts(project_dir);
        db = store::Pool::create(db_path);
      } catch (const std::exception&) {
      }
    }
    std::optional<std::string> live;
    if (db && !held_by_awaited()) live = refuse_if_locked(*db, me, request.force, kAction);
    if (waits == 0) {
      const std::optional<long> holder = fsx::project_lock_holder(project_dir, ".vrk");
      log::err("[编译] " + turn_holder_text(live, holder) + "：这次编译等它做完再" + (request.force ? "接管写权并" : "") +
               "开始，等的时候什么也不写；不想等可以按 Ctrl-C");
      if (!live) waiting_for = holder;
    }
    reach("turn-waiting");
  });
}

compile::CompileReport compile(const fs::path& project_dir, const CompileRequest& request) {
  // The folder itself first: a missing one or a stage project has no masters
  // to be advised about.
  std::error_code dec;
  if (auto refusal = project_folder_refusal(project_dir)) throw Error(*refusal);
  if (!fs::is_directory(project_dir, dec)) throw Error("工程目录不存在：" + project::path_text(project_dir));
  if (auto refusal = stage_project_refusal(project_dir, "编译只用于关卡工程")) throw Error(*refusal);
  // Another program's save or compile of this project waits until this one
  // is written, and this one for it: taken before the masters are looked
  // at, so a save beside it is seen whole or not at all. A folder without a
  // levels folder has no masters and gets no lock file either.
  std::optional<fsx::ProjectLock> project_lock;
  if (!request.dry_run && fsx::kind_at(fsx::open_root(project_dir), project::kLevelsDir) == fsx::Kind::folder) {
    try {
      wait_for_project_turn(project_lock, project_dir, request);
    } catch (const Error& e) {
      // A project that cannot be written says so, as its database would; a
      // linked state folder or lock file is named as such.
      const fs::path state = project_dir / ".vrk";
      if (e.kind() != ErrorKind::outside_project)
        if (auto part = first_unwritable({state / std::string(fsx::kProjectLockFile), state, project_dir}))
          throw read_only_project(*part);
      throw;
    }
  }
  // A stop signal stops the run at its next step from here on (one that
  // comes while it waits for the project lock ends it at once); its commit
  // and the statements that cannot stop part-way go through the gate, which
  // an interrupt waits for.
  StopGate gate(std::string(kCompileStopped), nullptr);
  gate.check();
  // Master files next: a folder without them is refused before anything is
  // opened or written.
  std::vector<std::string> skipped = check_master_folder(project_dir);
  // A save to master text that stopped before it was done is finished first,
  // under the project lock. A dry run only reads: it leaves that to the next
  // compile or save and says that it read the masters as they stand.
  std::vector<std::string> finished;
  const bool unfinished = request.dry_run && export_::has_unfinished_save(project_dir);
  if (!request.dry_run) finished = export_::finish_unfinished_save(project_dir);
  else if (unfinished) finished.emplace_back(kUnfinishedSave);
  // The levels that save writes are its own wherever their text stands now
  // (some masters replaced, others not yet): an id it wrote into a master is
  // no other level's.
  std::map<std::string, compile::LevelSource> placed;
  if (unfinished) placed = export_::unfinished_save_places(project_dir);
  auto masters = list_masters(project_dir);
  check_master_links(project_dir);
  const std::size_t listed = masters.size();
  if (request.leave_out_unreadable) skipped_unreadable(masters, skipped);
  if (masters.empty() && listed > 0 && request.leave_out_unreadable) {
    compile::CompileReport report;
    report.warnings = std::move(finished);
    report.warnings.insert(report.warnings.end(), skipped.begin(), skipped.end());
    return report;
  }
  if (masters.empty()) {
    if (!skipped.empty()) throw Error(project::path_text(project_dir) + " 里没有可读的正本：" + skipped.front());
    throw Error(project::path_text(project_dir) + " 里没有正本：在 `" + std::string(project::kLevelsDir) +
                "/` 下放一份 `01-xxx.md`（开头写 `## 标题 · 关卡名`）再来编译");
  }

  // A dry run names what would keep a save from writing.
  if (request.dry_run)
    for (auto& b : export_::save_blockers(project_dir)) finished.push_back(std::move(b));

  // A database that is missing or empty is created the way a new project's
  // is; a copy of it is no snapshot worth keeping.
  const fs::path db_path = project_dir / "data.sqlite";
  const bool fresh = missing_or_empty(db_path);
  const bool was_missing = fresh && !fs::exists(fs::symlink_status(db_path, dec));
  // A dry run writes nothing into the project: it checks against a copy of
  // the database in a scratch folder (an older layout is brought up to date
  // there, not in the project), and a missing or empty database as the
  // compile would create it, there too.
  std::optional<ScratchDatabase> scratch;
  if (request.dry_run) {
    // Refused by a run at work on the project before the whole database is
    // copied for nothing.
    if (!fresh)
      refuse_reader_if_locked(db_path, instance_id(request.writer == "editor" ? "editor" : "cli"), request.force,
                              kAction);
    scratch.emplace();
  }
  store::PoolPtr db = !scratch ? open_project_database(db_path)
                      : fresh  ? store::open(scratch->dir / "data.sqlite")
                               : open_copy_for_checking(db_path, scratch->dir, gate);
  std::optional<fs::path> snapshot;
  compile::CompileReport report;
  std::optional<std::string> taken_over;
  try {
    if (fresh)
      project::seed_recreated_database(*db, project_dir,
                                       scratch ? std::optional<fs::path>(scratch->dir) : std::nullopt);

    // The edit lock is settled before anything is written into the project;
    // a dry run refuses what the compile would refuse and takes no lock.
    const std::string me = instance_id(request.writer == "editor" ? "editor" : "cli");
    gate.check();
    EditLock lock(*db, me, request.force, kAction, true, !request.dry_run);
    if (!request.dry_run) reach("locked");
    gate.check();

    // A dry run only checks: the skill files are left as they are too.
    if (!request.dry_run) sync_skill(project_dir);
    if (!request.dry_run) mirror_personal_library(*db);
    gate.check();
    if (!request.dry_run && !fresh) snapshot = take_snapshot(*db, project_dir, me, gate);
    gate.check();
    // The compile checks for a stop between its steps and commits through
    // the gate.
    const auto check = [&] {
      if (!request.dry_run) reach("compiling");
      gate.check();
    };
    std::function<void(const std::function<void()>&)> commit, whole;
    if (!request.dry_run) {
      commit = [&](const std::function<void()>& step) { gate.commit(step); };
      // A statement that cannot stop part-way is waited for by a stop,
      // which then meets the next check.
      whole = [&](const std::function<void()>& step) {
        gate.whole([&] {
          reach("whole");
          step();
        });
      };
    }
    try {
      report = compile::compile_master_files(masters, request.writer, *db, request.dry_run, request.strict_layers,
                                            masters.size() < listed, check, commit, [] { return stop_asked(); },
                                            whole, request.for_save, std::move(placed));
    } catch (const Error& e) {
      // Stopped: said as such, whatever step the stop met.
      if (stop_asked()) gate.check();
      // The compile's write waited for another program's in vain: rolled
      // back, as every failed compile is.
      if (e.kind() == ErrorKind::database_busy && !request.dry_run)
        throw held_by_another_program(db_path, std::string(kAction), "工程库没有改动");
      // What the dry run refuses may be the half-done save's: it says so.
      if (!unfinished) throw;
      throw Error(e.kind(), error_text(e) + "\n" + std::string(kUnfinishedSave));
    }
    if (!request.dry_run) reach("compiled");
    for (auto& w : grid_warnings(*db, project_dir)) report.warnings.push_back(std::move(w));
    lock.release();
    taken_over = lock.taken_over();
  } catch (const std::exception& e) {
    // A database this compile made and could not fill is taken back, so
    // that the next compile rebuilds it from the masters again instead of
    // finding one without levels.
    if (!fresh || request.dry_run) throw;
    db.reset();
    if (auto left = put_back_fresh_database(project_dir, was_missing))
      throw Error(error_kind(e), error_text(e) + "\n" + *left);
    throw;
  }

  report.warnings.insert(report.warnings.begin(), finished.begin(), finished.end());
  if (fresh && request.dry_run)
    report.warnings.insert(report.warnings.begin(),
                           "工程库 data.sqlite 不存在或是空文件：只检查时不建它，按新建工程的样子检查；"
                           "编译时会按新建工程的方式重建");
  else if (fresh)
    report.warnings.insert(report.warnings.begin(),
                           "工程库 data.sqlite 不存在或是空文件：已按新建工程的方式重建（场地文档、标准音效），"
                           "没有写前快照可留");
  if (taken_over) report.warnings.push_back(take_over_note(*taken_over));
  report.warnings.insert(report.warnings.end(), skipped.begin(), skipped.end());
  // The audio notes come before the snapshot line, which stays the last.
  report.warnings.insert(report.warnings.end(), report.audio_notes.begin(), report.audio_notes.end());
  report.audio_notes.clear();
  if (snapshot)
    report.warnings.push_back("写前快照：" + project::path_text(*snapshot) + "（编译在一个事务里完成，出错不会留下半截；想撤销这次编译可用它恢复）");
  return report;
}

}  // namespace tavik::cmd
