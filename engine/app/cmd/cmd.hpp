#pragma once
// The compile command shared by the editor and qvx (skill files, master
// files, personal library mirror, edit lock, snapshot, compile, release) and
// the editor's master synchronisation (masters to database, then database
// to masters).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/project_lock.hpp"

namespace tavik::compile {
struct CompileReport;
}
namespace tavik::store {
class Pool;
}
namespace tavik::fsx {
class Dir;
}

namespace tavik::cmd {

// Owner id of the edit lock for this process: `name`, the computer name and
// the process id joined by ":". The editor and qvx both take their ids here.
std::string instance_id(std::string_view name);
// The id under which the editor holds the edit lock: instance_id("editor").
std::string editor_lock_owner();

// The qvx program beside (or as) the running program, when there is one:
// the command AGENTS.md shows, by command_for with the PATH of the process.
std::optional<std::string> command_name();
// How to name the qvx program at `qvx`: "qvx" when the first executable
// "qvx" in the absolute folders of `path_env` (":"-separated) is that same
// file; its full path otherwise.
std::string command_for(const std::filesystem::path& qvx, std::string_view path_env);

// True when no process of that id runs on this computer (a process of
// another user counts as running).
bool process_gone(long pid);

// The refusal by an engine command (compile, run, publish; `what` says what
// it is for) of a folder fsx::project_kind takes for a stage project:
// "{folder} 是舞台工程（{why}），不是关卡工程：{what}"; nullopt for any other
// folder.
std::optional<std::string> stage_project_refusal(const std::filesystem::path& folder, std::string_view what);

// The refusal by an engine command of a path that is no project folder to
// work on: one that does not exist ("工程目录不存在：{folder}"), a file (naming
// the project folder it belongs to, when it is in one), or the levels folder
// 关卡/ of a project (naming the project folder); nullopt for any other
// folder.
std::optional<std::string> project_folder_refusal(const std::filesystem::path& folder);
// The same refusal of a file alone, naming the engine or stage project
// folder it belongs to (for a command that takes both kinds); nullopt for
// anything that is no file.
std::optional<std::string> file_refusal(const std::filesystem::path& folder);

// True when an edit-lock owner id ("name:computer:pid") names this computer
// and a process id that no longer runs: such a lock is left over from a run
// that was killed and counts as stale at once.
bool owner_is_gone(std::string_view owner);

// The process id of an edit-lock owner ("name:computer:pid") of this
// computer; nothing for another computer's or a malformed one.
std::optional<long> owner_pid_here(std::string_view owner);

// Who holds the edit lock under `owner`, for messages: "编辑器" for the
// editor's id, "编辑器的发布" for its publish, "另一个命令行运行" for a qvx run,
// else "另一个程序".
std::string lock_holder_name(std::string_view owner);

// The note of a compile that took the lock over from `owner` by force.
std::string take_over_note(const std::string& owner);

// The refusal of a run (`action`) that met the project database `db_path`
// kept locked by another program past the busy time-out: "{action}没有执行：
// 工程库「{path}」正被另一个程序占着，等了 5 秒它还没放开：{unchanged}；等它结束
// 后再试" (kind database_busy). `unchanged` says what is as it was.
Error held_by_another_program(const std::filesystem::path& db_path, std::string_view action,
                              std::string_view unchanged = "什么也没有改动");

// The edit lock held for one run: settled on construction (a live foreign
// lock refuses the run unless `force` takes it over; a stale one, or one
// whose process is gone, is ignored with a note on standard error), given
// back by release() or the destructor only when this run took it and still
// holds it (once free, should another program keep the database busy then:
// give_back_when_free). While held it is also given back when the process is
// stopped by SIGINT, SIGTERM or SIGHUP (see handle_interrupts); once a stop
// was asked no lock is taken ("{action}被中断…"), so none is left that nothing
// gives back. A database another program keeps locked refuses the run with
// held_by_another_program, nothing taken. With `write` false (a run
// that only reads, as a dry run) the lock is settled the same way, refusing
// what would be refused, but nothing is written: no lock is taken, touched,
// cleared or taken over.
class EditLock {
public:
  EditLock(store::Pool& db, std::string owner, bool force, std::string_view action, bool offer_force = true,
           bool write = true);
  ~EditLock();
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;

  void release();
  const std::string& owner() const { return owner_; }
  // The owner a forced run took the lock over from.
  const std::optional<std::string>& taken_over() const { return taken_over_; }

private:
  // True once no lock of this run's is left.
  bool give_back();

  store::Pool& db_;
  std::string owner_;
  std::string action_;
  std::string token_;  // of the take this run made
  bool took_ = false;
  std::optional<std::string> taken_over_;
  std::uint64_t guard_ = 0;
};

// Refuses `action` at once when EditLock would refuse `owner` now (a live
// lock of another owner whose process runs, `force` not set), reading the
// lock only: for a run about to wait its turn behind another (the project
// lock) that would be refused once it comes. The holder of the turn is at
// work on the project: the editor's lock is refused as the editor writing
// when the editor's process holds the turn, else as unsaved changes beside
// another program's writing (naming its process).
// A lock that cannot be read refuses nothing. Returns the live lock's
// owner the run would take over by force (nullopt when there is none).
std::optional<std::string> refuse_if_locked(store::Pool& db, const std::string& owner, bool force,
                                            std::string_view action, bool offer_force = true);
// Refuses `action` of a run that only reads (a dry run) at once, as
// EditLock would refuse it (`offer_force`), before it copies the database
// `db_path`: the lock is read without opening the database for writing, and
// only where another program has it open (store::lock_state_while_open).
// Anything else is left to EditLock.
void refuse_reader_if_locked(const std::filesystem::path& db_path, const std::string& owner, bool force,
                             std::string_view action);
// Who holds the project's turn, for a run that waits for it, as a refusal
// names the holder: "{holder}（{owner}）正在写这个工程" for the live edit
// lock's owner `live` when its process holds the turn (`turn_pid`, as
// fsx::project_lock_holder names it; the editor: "…正在写这个工程（保存、编译
// 或发布）"), else "另一个程序（进程 {pid}）正在写这个工程", naming the lock's
// holder after it.
std::string turn_holder_text(const std::optional<std::string>& live, std::optional<long> turn_pid = std::nullopt);

// The edit lock of `owner` that could not be given back in the database
// `db_path` because another program keeps it busy: says so on standard
// error (who it stays registered to, and how it is cleared if this process
// ends first), and gives it back once the database is free, on a thread of
// its own, for as long as the lock would live (or by an interrupt meanwhile)
// or until the program ends (end_give_backs). Only the lock of the take
// `token` came from is given back: one `owner` took again since (the
// editor's own lock, which has the same name) stays.
void give_back_when_free(const std::filesystem::path& db_path, const std::string& owner, const std::string& token,
                         std::string_view action);
// Ends the threads of give_back_when_free, each after the try it is making:
// what a program does before it returns from main, so that none outlives
// it. The locks they had still to give back go stale as their notes say.
void end_give_backs();
// For tests: called with "give-back" on the thread of give_back_when_free
// before each try. Empty: none.
void set_give_back_hook(std::function<void(std::string_view step)> hook);
// Gives `owner`'s edit lock back in the database `name` of `folder` (held
// open), only while it holds it there, through a connection of its own (no
// schema applied, nothing created): the file and its side files are reached
// from that folder, never through a link. Whether it was given back.
bool give_back_lock_in(const fsx::Dir& folder, const std::string& name, const std::string& owner);

// Makes SIGINT and SIGTERM, and SIGHUP (a closed terminal; left ignored
// where the process was started with it ignored), end the process in order:
// the signal's handler
// records the signal (cmd::interrupt_signal: work sees the stop at once) and
// wakes a thread that stops running work (engine/app/cmd/stop.hpp), then runs
// the give-backs (every edit lock held at that moment and the work
// registered with on_interrupt), waits for the answers of the work it
// stopped (cmd::AnswerHold), then ends the process with 128 + the signal
// number (0 when it came too late: every piece of work it found had
// committed, see cmd::interrupt_came_too_late; in a program whose main
// thread gives the answer, as the answer says, see cmd::answer_from_main). The signal mask is left alone, so programs started
// later get the default actions. Used by qvx and by the editor; calls after
// the first do nothing.
void handle_interrupts();
// Runs the give-backs registered by live EditLocks and on_interrupt (what a
// signal does before the process ends); for tests.
void run_interrupt_releases();
// Registers more work for a signal, run after the give-backs registered
// before it (e.g. removing a run's temporary files); returns its id for
// drop_on_interrupt, which must be called before `f`'s captures go away.
std::uint64_t on_interrupt(std::function<void()> f);
void drop_on_interrupt(std::uint64_t id);

// Brings the project's scaffolding and AI-tool files up to date; a failure
// is printed and otherwise ignored.
void sync_skill(const std::filesystem::path& project_dir);

// The master files of the project: regular files "*.md" (any letter case)
// of its levels folder other than README.md, sorted by name bytes. Empty
// when the folder cannot be read.
std::vector<std::filesystem::path> list_masters(const std::filesystem::path& project_dir);

// The snapshot written before a compile: .vrk/before-compile.sqlite.
std::filesystem::path snapshot_path(const std::filesystem::path& project_dir);

// Opens a project's data.sqlite; a file SQLite cannot open or read gives an
// Error naming the file and why (a full disk, a second link, no regular
// file are named as such), and only when SQLite's own check finds the file
// damaged (store::damaged) the snapshot to restore it from.
std::shared_ptr<store::Pool> open_project_database(const std::filesystem::path& db_path);

struct CompileRequest {
  std::string writer;          // recorded as the last writer; "editor" picks the editor's owner id
  bool dry_run = false;        // check only: no snapshot, nothing compiled into the database
  bool force = false;          // take the edit lock over from a live foreign owner
  bool strict_layers = true;   // a level without layers is an error
  // Masters that are not UTF-8 are left out (named in the warnings), and no
  // level row is dropped for being in no master: the save keeps and names
  // what it cannot read, and goes on.
  bool leave_out_unreadable = false;
  // The save's compile (compile::CompileOptions::for_save): each level
  // judged by its base alone, the editor's order kept where the text's
  // order of its levels did not change.
  bool for_save = false;
};

// Checks a project folder before its master files are read: a linked levels
// folder, ".vrk", database or AI-tool folder is refused ("路径越界"), and so
// is a master above project::kMaxMasterBytes (naming it). Returns one
// warning per master entry that is no regular file (a FIFO, device or
// folder), which is neither read nor touched, and one per sub-folder of the
// levels folder that holds masters, which are not compiled.
std::vector<std::string> check_master_folder(const std::filesystem::path& project_dir);

// For tests: called with the name of each step a compile (not a dry run)
// reaches: "turn-waiting" (each look while another program holds the
// project's turn), "locked" (the edit lock taken, nothing written), "snapshot" (the
// snapshot being written), "snapshot-check" (the snapshot written, its
// check beginning), "compiling" (inside the compile's transaction, at each
// of its checks), "whole" (inside the transaction, at the start of a
// statement that cannot stop part-way), "compiled" (committed, the answer
// not yet given); and a save to master text (sync_masters): "saving" (begun,
// nothing read or written), "save-waiting" (waiting for another program's
// save or compile of the project).
// Empty: none.
void set_compile_step_hook(std::function<void(std::string_view step)> hook);
// Calls that hook (the save's steps).
void reach_compile_step(std::string_view step);

// Takes the project lock of `project_dir` for a compile or a save: at once
// when it is free; else, while another program's save or compile holds it,
// it looks again every 100 ms, calling `waiting` before each wait with the
// number of waits so far (0 the first time), which may throw to give up (a
// refusal, a stop).
void take_project_turn(std::optional<fsx::ProjectLock>& turn, const std::filesystem::path& project_dir,
                       const std::function<void(int waits)>& waiting);

// What a compile stopped by a stop signal before its commit says.
inline constexpr std::string_view kCompileStopped = "编译被中断：收到停止信号，工程库没有改动";

// Compiles the project's master files into its database under the edit
// lock and the project lock, with a snapshot before writing. SIGINT,
// SIGTERM or SIGHUP stop it at its next step before it commits ("编译被中断…",
// the database as it was, the lock given back, a snapshot being written
// removed; a statement that cannot stop part-way is waited for); one that
// comes once it has committed lets it finish. Returns the compiler's report with
// the take-over notes, the audio notes and, last, the snapshot note appended to its warnings
// (its audio_notes are then empty). Throws Error.
compile::CompileReport compile(const std::filesystem::path& project_dir, const CompileRequest& request);

}  // namespace tavik::cmd

namespace tavik::cmd {

// Result of one master synchronisation.
struct MdSyncDto {
  std::uint64_t files = 0;            // master files the export wrote
  std::uint64_t removed = 0;          // stale master files it deleted
  std::vector<std::string> warnings;  // the export's warnings
  std::vector<std::string> compiled;  // labels of the masters compiled first
  std::uint64_t audio_clips = 0;

  bool operator==(const MdSyncDto&) const = default;
};

// The level a master file names: the piece after "·" of its first "## "
// heading (outside fenced blocks), else the file name.
std::string master_label(const std::filesystem::path& master);

// What changed_masters found beside the masters (given `db`): the levels
// of those masters whose text differs from their base (a master none of
// whose levels does, yet holds one, by master_label).
struct ChangedMasters {
  std::vector<std::string> labels;
};
// Masters that may hold text not yet compiled into the database: written
// after the compile record, or (given `db`) holding a level whose
// fingerprint the record does not hold; none when there is no usable record.
std::vector<std::filesystem::path> changed_masters(const std::filesystem::path& project_dir,
                                                   store::Pool* db = nullptr, ChangedMasters* found = nullptr);

// Compiles changed masters into the database (writer "editor"), then
// exports every level of `db` back into the master files and touches the
// compile record. Throws Error with the user's message.
MdSyncDto sync_masters(const std::filesystem::path& project_dir, store::Pool& db);

// The result as the front end receives it: files, removed, warnings,
// compiled, audioClips (compact JSON, in this order).
std::string md_sync_json(const MdSyncDto& dto);
// "已同步 N 份正本" with "，删除旧文件 M" when files were removed.
std::string md_sync_text(const MdSyncDto& dto);

}  // namespace tavik::cmd
