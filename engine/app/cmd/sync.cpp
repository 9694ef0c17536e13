// Master synchronisation: outside edits of the master files are compiled
// into the database first, then every level is exported back.
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/project_lock.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/store/store.hpp"

#include <algorithm>

namespace tavik::cmd {

namespace fs = std::filesystem;

namespace {

// What a save stopped by a stop signal says, by where it stopped.
constexpr std::string_view kSaveStoppedBeforeCompile =
    "保存被中断：收到停止信号，这次保存没有改动工程库，也没有写正本";
constexpr std::string_view kSaveStoppedAfterCompile =
    "保存被中断：收到停止信号。正本里改过的关卡已编译进工程库，但工程库还没有写回正本（正本没有改动）；"
    "下次保存时会写回";
constexpr std::string_view kSaveStoppedBeforeExport =
    "保存被中断：收到停止信号，工程库还没有写回正本（正本没有改动，改动仍在工程库）；下次保存时会写回";

// A database whose copy of the compile record differs from the record
// file was not left by the compile or save that wrote the file: restored
// from an older copy, or another project's. Unless it is in line with the
// masters as they stand (only the record file is behind), saving would
// write its levels over the masters: nothing is written, and it is named.
void refuse_a_database_the_record_does_not_describe(const fs::path& project_dir, store::Pool& db) {
  const compile::LoadedRecord loaded = compile::load_compiled_record(project_dir);
  const auto kept = compile::stored_compiled_record(db);
  if (!compile::database_compiled_from_other_record(db, loaded, kept)) return;
  if (auto masters = list_masters(project_dir); !masters.empty()) {
    try {
      std::vector<compile::MasterFile> starts;
      const std::string joined = compile::join_master_files(masters, &starts);
      const auto now = compile::record_of_compile(db, joined, project_dir, &starts);
      if (now && kept && *now == *kept) return;
    } catch (const Error&) {
    }
  }
  throw Error(
      "同步正本失败：工程库和编译记录「.vrk/compiled.json」对不上——工程库不是这些正本上次编译或保存时的那一份"
      "（多半是从旧副本恢复的，或是从别的工程拷来的），照它保存会用它的关卡覆盖正本。这次没有保存，正本没有改动；"
      "先编译一次（qvx compile），让工程库跟上正本（编译会说明它覆盖了库里的哪些改动），再保存");
}

}  // namespace

MdSyncDto sync_masters(const fs::path& project_dir, store::Pool& db) {
  MdSyncDto dto;
  // A stop signal stops the save at its next step from the start (its
  // answer then says that nothing was written), up to its compile, which
  // has a gate of its own, and its writing of the masters: an interrupt
  // waits for the save's answer whatever step it meets.
  std::optional<StopGate> before(std::in_place, std::string(kSaveStoppedBeforeCompile), nullptr);
  reach_compile_step("saving");
  before->check();
  // Nothing is read or written through a linked part, nor a huge master read;
  // another program's save or compile of this project waits for this one,
  // and this one for it, as long as no stop comes.
  std::vector<std::string> skipped = check_master_folder(project_dir);
  std::optional<fsx::ProjectLock> project_lock;
  take_project_turn(project_lock, project_dir, [&](int waits) {
    if (waits == 0) reach_compile_step("save-waiting");
    before->check();
  });
  before->check();
  // What an earlier save left unfinished is finished before anything is read.
  std::vector<std::string> finished = export_::finish_unfinished_save(project_dir, &db);
  // A record file the last compile did not get to replace (stopped once it
  // had committed) is brought in line with the database the compile left.
  if (const auto kept = compile::stored_compiled_record(db);
      kept && compile::record_file_behind(db, compile::load_compiled_record(project_dir), kept))
    compile::save_compiled_index(*kept, project_dir);
  refuse_a_database_the_record_does_not_describe(project_dir, db);
  ChangedMasters found;
  const auto changed = changed_masters(project_dir, &db, &found);
  before->check();
  if (!changed.empty()) {
    // The save's compile judges each level by its base: a level the editor
    // changed whose text did not change keeps the edit, which the export
    // below writes into its master.
    CompileRequest req;
    req.writer = "editor";
    req.strict_layers = false;
    req.leave_out_unreadable = true;
    req.for_save = true;
    try {
      const auto compiled = compile(project_dir, req);
      dto.warnings = compiled.editor_notes;
    } catch (const std::exception& e) {
      // Stopped by a signal: the compile wrote nothing.
      if (stop_asked()) throw Error(std::string(kSaveStoppedBeforeCompile));
      const auto* err = dynamic_cast<const Error*>(&e);
      throw Error("正本有错，本次没有保存（改动仍在工程库）：" + (err ? err->message() : std::string(e.what())));
    }
    dto.compiled = std::move(found.labels);
  } else {
    // Written anew, a level whose heading a block left open swallowed
    // would stand twice once the block is closed.
    auto fenced = compile::fenced_in_masters(list_masters(project_dir), store::list_canvases(db));
    if (fenced.refusal) throw Error("正本有错，本次没有保存（改动仍在工程库）：" + *fenced.refusal);
    dto.warnings = std::move(fenced.warnings);
  }
  // Writing the masters back is one step that a stop signal stops only
  // before it begins: once begun it is finished (the stop waits for it) and
  // the save answers; stopped before, the save says what it left (the
  // compile's change is in the database, the masters are as they were).
  StopGate gate(std::string(changed.empty() ? kSaveStoppedBeforeExport : kSaveStoppedAfterCompile), nullptr);
  // From here on this gate answers for the save.
  before.reset();
  export_::MasterExportReport report;
  bool began = false;
  try {
    gate.commit([&] {
      began = true;
      report = export_::export_masters(db, project_dir);
    });
  } catch (const std::exception& e) {
    if (!began) throw;  // stopped before it began: the gate's own answer
    const auto* err = dynamic_cast<const Error*>(&e);
    throw Error("同步正本失败：" + (err ? err->message() : std::string(e.what())));
  }
  dto.files = report.files.size();
  dto.removed = report.removed.size();
  dto.warnings.insert(dto.warnings.begin(), finished.begin(), finished.end());
  for (auto& w : report.warnings) dto.warnings.push_back(std::move(w));
  dto.warnings.insert(dto.warnings.end(), skipped.begin(), skipped.end());
  dto.audio_clips = report.audio_clips;

  // What a plain compile would refuse in the master text as it now stands
  // is said by the save, not found later (not by a save a stop signal is
  // ending: its answer goes first).
  if (auto masters = list_masters(project_dir); !masters.empty() && !stop_asked()) {
    try {
      compile::compile_master_files(masters, "editor", db, true, true);
    } catch (const std::exception& e) {
      const auto* err = dynamic_cast<const Error*>(&e);
      std::string message = err ? err->message() : std::string(e.what());
      // Saving again would not add what this save could not write.
      static constexpr std::string_view kSaveAgain = "\n或者在编辑器里保存一次（保存会自动补全 layers）。";
      if (auto at = message.find(kSaveAgain); at != std::string::npos) message.erase(at, kSaveAgain.size());
      dto.warnings.push_back("正本已写好，但编译会拒绝它：" + message);
    }
  }

  return dto;
}

}  // namespace tavik::cmd
