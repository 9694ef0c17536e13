#include "engine/engine/export/journal.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/project_lock.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

namespace tavik::export_ {

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kStateDir = ".vrk";
// What a save is writing, while it writes it.
constexpr const char* kJournal = "md-save.json";
constexpr const char* kRecord = "compiled.json";
// A staged text waits beside its master as ".<name>.saving".
constexpr std::string_view kStagedSuffix = ".saving";

// Bounds of what is read to recognise a file: masters are a few kilobytes,
// the journal and the compile record hold names and digests.
constexpr std::size_t kMaxStateBytes = 64u << 20;
constexpr std::size_t kMaxJournalBytes = 16u << 20;

std::atomic<int> g_stop_at{0};
std::atomic<int> g_steps{0};

// One step of the save's file work; a test may stop the save here.
void step() {
  const int n = ++g_steps;
  int at = g_stop_at.load();
  if (at > 0 && n == at && g_stop_at.compare_exchange_strong(at, 0)) throw testing::SaveStopped{n};
}

// A staged name with a folder in the way is passed over for the next of
// "-2" … "-99" after it.
constexpr int kMaxStagedTries = 99;

// A staged name, with "-99" after it, leaves room for the writer's
// temporary file beside it: a long master's is shortened (still of the form
// ".….md.saving", found again as what a save left).
std::string staged_name(const std::string& name) {
  constexpr std::size_t kMax = NAME_MAX - fsx::kTempNameExtra - 3;
  return "." + fsx::shortened_name(name, kMax - 1 - kStagedSuffix.size()) + std::string(kStagedSuffix);
}

// Whether `staged` is one of the staged names of `name` (or of the whole
// name, as saves before the bound named them).
bool is_staged_name_of(const std::string& staged, const std::string& name) {
  for (const std::string& base : {staged_name(name), "." + name + std::string(kStagedSuffix)}) {
    if (staged == base) return true;
    if (!staged.starts_with(base + "-")) continue;
    const std::string_view n = std::string_view(staged).substr(base.size() + 1);
    if (n.empty() || n.size() > 2 || n.front() == '0') continue;
    if (std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

std::string shown(const std::string& name) { return std::string(project::kLevelsDir) + "/" + name; }
std::string shown_kept(const std::string& name) { return std::string(project::kPlanningDir) + "/" + name; }

// Whether `name` is a file of kept text of the planning folder.
bool is_notes_name(std::string_view name) {
  return fsx::is_plain_name(name) && name.starts_with(kNotesPrefix) && name.ends_with(".md") &&
         name.size() > kNotesPrefix.size() + 3;
}
// The first of "<stem>.md", "<stem>-2.md", "<stem>-3.md" … at which nothing
// stands in `dir` and that `taken` does not hold.
std::string free_name(const fsx::Dir& dir, const std::string& stem, const std::set<std::string>& taken = {}) {
  for (int n = 1;; ++n) {
    std::string name = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".md";
    if (!taken.count(name) && fsx::kind_at(dir, name) == fsx::Kind::none) return name;
  }
}

// What earlier saves may have left in the levels folder: staged texts and
// the writer's temporary files of masters and of staged texts (a master's
// "md" in any letter case, as project::is_master_file_name takes it).
bool is_leftover(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  std::string lower(name);
  for (char& c : lower)
    if (c == 'M') c = 'm';
    else if (c == 'D') c = 'd';
  return lower.find(".md.tmp-") != std::string::npos || lower.find(".md.saving") != std::string::npos;
}
// And in the planning folder: staged files of kept text.
bool is_notes_leftover(std::string_view name) {
  return name.starts_with("." + std::string(kNotesPrefix)) && name.find(".md.saving") != std::string_view::npos;
}
// The planning folder where it is one the save writes into; none where it
// is missing or not such a folder (a link: the save never staged there).
std::optional<fsx::Dir> planning_folder(const stdfs::path& project_dir) {
  try {
    return fsx::try_open_dir_within(project_dir, project_dir / project::u8path(project::kPlanningDir));
  } catch (const Error&) {
    return std::nullopt;
  }
}
// And in the state folder: the writer's temporary files of the journal and
// of the compile record.
bool is_state_leftover(std::string_view name) {
  return name.starts_with(".md-save.json.tmp-") || name.starts_with(".compiled.json.tmp-");
}

// The leftovers of a folder: files, and folders standing at such a name.
std::vector<std::string> leftovers(const fsx::Dir& dir, bool (*which)(std::string_view)) {
  std::vector<std::string> out;
  for (auto& n : fsx::names_at(dir)) {
    if (!which(n)) continue;
    const fsx::Kind kind = fsx::kind_at(dir, n);
    if (kind == fsx::Kind::file || kind == fsx::Kind::folder) out.push_back(std::move(n));
  }
  return out;
}

// How a folder at a name the save writes to is named: `shown` it is, and
// what it keeps from the save.
std::string folder_in_the_way(const std::string& shown, std::string_view keeps) {
  return fmt::format("「{}」是一个文件夹，里面有东西：这个名字是保存自己用的，但文件夹不是保存留下的，保存没有动它（{}）"
                     "——看过里面的东西后把它移走或改名",
                     shown, keeps);
}

constexpr std::string_view kStagedKept = "保存绕开它，改用别的暂存名";
constexpr std::string_view kJournalKept = "保存要在这里写它的记录，它移走之前保存都做不了";

// Removes a leftover of the save: a file, or a folder only when it is empty
// (a folder with something in it is not the save's to remove). Returns the
// warning naming what stays, "" when it is gone.
std::string remove_leftover(const fsx::Dir& dir, const std::string& name, const std::string& shown,
                            std::string_view keeps) {
  const fsx::Kind kind = fsx::kind_at(dir, name);
  if (kind == fsx::Kind::none) return "";
  const int flags = kind == fsx::Kind::folder ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir.fd(), name.c_str(), flags) == 0 || errno == ENOENT) return "";
  if (kind == fsx::Kind::folder && (errno == ENOTEMPTY || errno == EEXIST)) return folder_in_the_way(shown, keeps);
  return fmt::format("「{}」是上次保存留下的，但删不掉（{}）：保存没有用到它，可以手动删除", shown, std::strerror(errno));
}

void unlink_quietly(const fsx::Dir& dir, const std::string& name) { ::unlinkat(dir.fd(), name.c_str(), 0); }

// Removes the file (or link) `name`, never a folder; nothing there is fine.
void remove_file(const fsx::Dir& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
    throw Error(fmt::format("删除 {} 失败：{}", shown(name), std::strerror(errno)));
}

// The mode a replaced master keeps (a read-only one stays so).
mode_t mode_of(const fsx::Dir& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 07777;
  return 0644;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The compile record becomes newer than every master: `record` (the text
// of what a compile of the masters now records) is written, or its own text
// again when `record` is empty, and within one clock tick of the file
// system it is given a time strictly after theirs. With no `record`, one
// that is missing or not UTF-8 stays as it is; any failure is ignored.
void touch_record(const fsx::Dir& state, const fsx::Dir& levels, const std::string& record) {
  try {
    if (record.empty()) {
      const auto text = fsx::read_at(state, kRecord, kMaxStateBytes);
      if (!text || !text::is_valid_utf8(*text)) return;
      fsx::write_at(state, kRecord, *text);
    } else {
      fsx::write_at(state, kRecord, record);
    }
  } catch (const Error&) {
    return;
  }
  struct stat st {};
  if (::fstatat(state.fd(), kRecord, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  timespec when = st.st_mtim;
  for (const auto& name : fsx::names_at(levels)) {
    if (!project::is_master_file_name(name)) continue;
    struct stat ms {};
    // As the compile lists masters: a link to a file counts by that file.
    if (::fstatat(levels.fd(), name.c_str(), &ms, 0) != 0 || !S_ISREG(ms.st_mode)) continue;
    if (!later(when, ms.st_mtim)) {
      when = ms.st_mtim;
      when.tv_nsec += 1000000;
      if (when.tv_nsec >= 1000000000) {
        when.tv_nsec -= 1000000000;
        ++when.tv_sec;
      }
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  ::utimensat(state.fd(), kRecord, times, AT_SYMLINK_NOFOLLOW);
}

struct JournalEntry {
  std::string name, staged, before, after;
  std::vector<std::string> moved_to;
  std::string master;  // text kept apart: the master it comes from
};
struct Journal {
  std::vector<JournalEntry> writes;
  std::vector<JournalEntry> removals;
  std::vector<JournalEntry> notes;  // files of kept text of the planning folder
  std::string record;     // SavePlan::record
  std::string bases;      // SavePlan::bases
  std::string saved_ids;  // SavePlan::saved_ids
};

// A failure leaves the copy as it was: the database then differs from the
// record file, and the next save says so instead of trusting either.
void keep_record_copy(store::Pool& pool, const std::string& record) {
  try {
    store::set_meta(pool, compile::kCompiledRecordKey, record);
  } catch (const Error& e) {
    log::warn("save", "工程库里的编译记录副本没有更新：" + e.message());
  }
}

// What a save leaves in the database once its masters are in place: the
// copy of the record it wrote (`record`, "" none), the masters' bytes and the
// levels' bases ("" leaves them). A failure of the copy leaves it as it
// was: the database then differs from the record file, and the next save
// says so instead of trusting either. One of the masters' bytes leaves
// those of the masters as they were: a master the next run finds otherwise
// is compiled first. The masters' bytes and the bases are what the next run
// judges every level by: what of them could not be written is returned
// (said as the user reads it; empty when all were), and the caller keeps
// the journal, which the next run finishes them from.
std::vector<std::string> keep_save_meta(store::Pool& pool, const std::string& record, const std::string& states,
                                        const std::string& bases) {
  if (!record.empty()) keep_record_copy(pool, record);
  std::vector<std::string> unkept;
  for (const auto& [key, value, what] : {std::tuple{compile::kMasterStatesKey, &states, "记下的正本内容"},
                                         std::tuple{project::kLevelBasesKey, &bases, "记下的各关底本"}}) {
    if (value->empty()) continue;
    try {
      store::set_meta(pool, key, *value);
    } catch (const Error& e) {
      log::warn("save", fmt::format("工程库里{}没有更新：{}", what, e.message()));
      unkept.push_back(fmt::format("工程库里{}没有更新（{}）", what, e.message()));
    }
  }
  return unkept;
}

// What a run says when the database did not take what the masters as now
// written need it to hold: the journal stays for the next run.
std::string unkept_meta_text(const std::vector<std::string>& unkept) {
  std::string joined;
  for (const auto& u : unkept) joined += (joined.empty() ? "" : "；") + u;
  return fmt::format("正本已经写好，但{}：保存的记录「{}/{}」留着，下次保存或编译时会按它补上（补上之前先别手改正本）",
                     joined, kStateDir, kJournal);
}

// An entry's files its levels went to: the first as "movedTo" ("" for
// none), any more in "alsoMovedTo".
void put_moved_to(json& entry, const std::vector<std::string>& moved_to) {
  entry["movedTo"] = moved_to.empty() ? std::string() : moved_to.front();
  if (moved_to.size() > 1) entry["alsoMovedTo"] = std::vector<std::string>(moved_to.begin() + 1, moved_to.end());
}

// `staged`: the staged name of each write, in order; `notes`: the name and
// the staged name of each file of kept text.
std::string journal_text(const SavePlan& plan, const std::vector<std::string>& staged,
                         const std::vector<std::pair<std::string, std::string>>& notes) {
  json writes = json::array(), removals = json::array();
  for (std::size_t i = 0; i < plan.writes.size(); ++i) {
    const auto& w = plan.writes[i];
    json e{{"file", w.name}, {"staged", staged[i]}, {"before", w.before}, {"after", file_state(w.text)}};
    put_moved_to(e, w.moved_to);
    writes.push_back(std::move(e));
  }
  for (const auto& r : plan.removals) {
    json e{{"file", r.name}, {"before", r.before}};
    put_moved_to(e, r.moved_to);
    removals.push_back(std::move(e));
  }
  json doc{{"writes", writes}, {"removals", removals}};
  if (!notes.empty()) {
    json kept = json::array();
    for (std::size_t i = 0; i < notes.size(); ++i)
      kept.push_back(json{{"file", notes[i].first},
                          {"staged", notes[i].second},
                          {"after", file_state(plan.notes[i].text)},
                          {"master", plan.notes[i].master}});
    doc["notes"] = std::move(kept);
  }
  if (!plan.record.empty()) doc["record"] = tavik::json::read<json>(plan.record);
  if (!plan.bases.empty()) doc["bases"] = tavik::json::read<json>(plan.bases);
  if (!plan.saved_ids.empty()) doc["savedIds"] = tavik::json::read<json>(plan.saved_ids);
  return tavik::json::dump(doc);
}

std::string text_of(const json& entry, const char* key) {
  const json* v = member(entry, key);
  if (!v || !v->is_string()) throw Error(fmt::format("缺少「{}」", key));
  return v->get<std::string>();
}

Journal read_journal(std::string_view text) {
  const json doc = tavik::json::read<json>(text);
  Journal out;
  for (auto [key, list] : {std::pair{"writes", &out.writes}, std::pair{"removals", &out.removals}}) {
    const json* entries = member(doc, key);
    if (!entries || !entries->is_array()) throw Error(fmt::format("缺少「{}」", key));
    for (const auto& e : *entries) {
      JournalEntry j;
      j.name = text_of(e, "file");
      j.before = text_of(e, "before");
      if (std::string first = text_of(e, "movedTo"); !first.empty()) j.moved_to.push_back(std::move(first));
      if (const json* more = member(e, "alsoMovedTo")) {
        if (!more->is_array() || j.moved_to.empty()) throw Error("「alsoMovedTo」不对");
        for (const auto& m : *more) {
          if (!m.is_string()) throw Error("「alsoMovedTo」不对");
          j.moved_to.push_back(m.get<std::string>());
        }
      }
      if (list == &out.writes) {
        j.staged = text_of(e, "staged");
        j.after = text_of(e, "after");
        if (!is_staged_name_of(j.staged, j.name)) throw Error("暂存文件名不对");
      }
      // Only master files of the levels folder are ever named.
      auto master = [](const std::string& n) { return fsx::is_plain_name(n) && project::is_master_file_name(n); };
      if (!master(j.name) || !std::all_of(j.moved_to.begin(), j.moved_to.end(), master)) throw Error("文件名不对");
      list->push_back(std::move(j));
    }
  }
  // Files of kept text: only such files of the planning folder are named.
  if (const json* notes = member(doc, "notes")) {
    if (!notes->is_array()) throw Error("「notes」不对");
    for (const auto& e : *notes) {
      JournalEntry j;
      j.name = text_of(e, "file");
      j.staged = text_of(e, "staged");
      j.after = text_of(e, "after");
      j.master = text_of(e, "master");
      if (!is_notes_name(j.name) || !is_staged_name_of(j.staged, j.name) || !fsx::is_plain_name(j.master) ||
          !project::is_master_file_name(j.master))
        throw Error("文件名不对");
      out.notes.push_back(std::move(j));
    }
  }
  // The record the save was to leave: read as a compile reads a record.
  if (const json* record = member(doc, "record")) {
    if (!record->is_object()) throw Error("「record」不对");
    out.record = compile::compiled_index_json(compile::read_compiled_index(tavik::json::dump(*record)));
  }
  // The levels' bases the save was to leave.
  if (const json* bases = member(doc, "bases")) {
    if (!bases->is_object()) throw Error("「bases」不对");
    out.bases = tavik::json::dump(*bases);
  }
  // The levels the save wrote (its kSavedIdsKey row): lists of texts.
  if (const json* saved = member(doc, "savedIds")) {
    if (!saved->is_object()) throw Error("「savedIds」不对");
    for (const char* key : {"ids", "names"}) {
      const json* list = member(*saved, key);
      if (!list || !list->is_array() ||
          !std::all_of(list->begin(), list->end(), [](const json& x) { return x.is_string(); }))
        throw Error("「savedIds」不对");
    }
    out.saved_ids = tavik::json::dump(*saved);
  }
  return out;
}

// Whether a master other than `written` changed after the journal was
// written (by hand, after the save stopped): then the compile record is not
// made newer than it, so that the next save compiles it first.
bool masters_changed_since(const fsx::Dir& levels, const fsx::Dir& state, const std::set<std::string>& written) {
  struct stat js {};
  if (::fstatat(state.fd(), kJournal, &js, AT_SYMLINK_NOFOLLOW) != 0) return true;
  for (const auto& name : fsx::names_at(levels)) {
    if (!project::is_master_file_name(name) || written.count(name)) continue;
    struct stat ms {};
    if (::fstatat(levels.fd(), name.c_str(), &ms, 0) == 0 && later(ms.st_mtim, js.st_mtim)) return true;
  }
  return false;
}

// Puts a staged file of kept text in place under its name, or under a free
// one where something else stands there now; returns where it is (nullopt
// when neither it nor its staged text is there).
std::optional<std::string> keep_notes(const fsx::Dir& planning, const JournalEntry& e) {
  if (entry_state(planning, e.name) == e.after) {
    unlink_quietly(planning, e.staged);
    return e.name;
  }
  if (entry_state(planning, e.staged) != e.after) return std::nullopt;
  const std::string name =
      fsx::kind_at(planning, e.name) == fsx::Kind::none ? e.name : free_name(planning, e.name.substr(0, e.name.size() - 3));
  fsx::rename_at(planning, e.staged, planning, name, false);
  return name;
}

// Finishes the journal's work: each staged text goes into place where the
// file is still as the save found it, each dropped file goes where it is
// still as the save found it. What was changed since is kept and named; when
// it is a master whose level the save moved to a file of its own making,
// that file is taken back, so that the level is not held twice. Text kept
// apart goes into place first (`planning`: the planning folder, where the
// journal names any).
std::vector<std::string> finish(const fsx::Dir& levels, const fsx::Dir& state, const fsx::Dir* planning,
                                const Journal& journal, bool& finished) {
  std::vector<std::string> warnings, kept;
  // What the stopped save would have said of them, it says now.
  if (planning)
    for (const auto& e : journal.notes)
      if (const auto name = keep_notes(*planning, e))
        kept.push_back("上次保存没做完就停了：" + kept_apart_warning(e.master, shown_kept(*name)));
  std::map<std::string, std::string> now;  // entry states as found
  for (const auto* list : {&journal.writes, &journal.removals})
    for (const auto& e : *list) now[e.name] = entry_state(levels, e.name);
  auto changed = [&](const JournalEntry& e, const std::string& done) {
    return now[e.name] != done && now[e.name] != e.before;
  };
  // A level's new file → its old master, changed since while it still held
  // the level: a dropped file not yet removed, or a rewritten one whose
  // staged text is still waiting (once renamed into place, what was changed
  // is the save's own text, which no longer holds the level).
  std::map<std::string, std::string> taken_back;
  for (const auto& w : journal.writes)
    if (changed(w, w.after) && entry_state(levels, w.staged) == w.after)
      for (const auto& to : w.moved_to) taken_back[to] = w.name;
  for (const auto& r : journal.removals)
    if (changed(r, ""))
      for (const auto& to : r.moved_to) taken_back[to] = r.name;
  std::set<std::string> undone, given_way;
  for (const auto& w : journal.writes) {
    auto back = taken_back.find(w.name);
    if (back == taken_back.end() || !w.before.empty()) continue;
    const std::string& at = now[w.name];
    if (at != w.after && !at.empty()) continue;
    if (at == w.after) remove_file(levels, w.name);
    unlink_quietly(levels, w.staged);
    undone.insert(w.name);
    given_way.insert(back->second);
    warnings.push_back(fmt::format(
        "上次保存没做完就停了：「{}」在那之后被改过，保留了它；那次保存把它的关卡新写进的「{}」已撤回",
        shown(back->second), shown(w.name)));
  }
  std::set<std::string> written;
  for (const auto& w : journal.writes) {
    if (undone.count(w.name)) continue;
    written.insert(w.name);
    const std::string& at = now[w.name];
    if (at != w.after) {
      if (at == w.before && entry_state(levels, w.staged) == w.after) {
        fsx::rename_at(levels, w.staged, levels, w.name);
        continue;
      }
      if (!given_way.count(w.name))
        warnings.push_back(fmt::format(
            "上次保存没做完就停了：「{}」在那之后被改过，保留了现在的内容，没有换成那次保存的内容", shown(w.name)));
    }
    unlink_quietly(levels, w.staged);
  }
  for (const auto& r : journal.removals) {
    const std::string& at = now[r.name];
    if (at.empty()) continue;
    if (at == r.before) {
      remove_file(levels, r.name);
      continue;
    }
    if (!given_way.count(r.name))
      warnings.push_back(fmt::format(
          "上次保存没做完就停了：「{}」本该删掉（它的关卡那次已写进别的正本），但在那之后被改过，保留了它——"
          "编译若说关卡 id 重复，留下要的那份即可",
          shown(r.name)));
  }
  if (warnings.empty() && !masters_changed_since(levels, state, written)) {
    touch_record(state, levels, journal.record);
    finished = true;
  }
  warnings.insert(warnings.end(), kept.begin(), kept.end());
  return warnings;
}

// The project's database, for the finishing of a stopped save that runs
// before its caller opens it; none where there is none (a compile then
// makes it from the masters) or it does not open (the caller then says why).
store::PoolPtr project_database(const stdfs::path& project_dir) {
  try {
    const fsx::Dir root = fsx::open_root(project_dir);
    struct stat st {};
    if (::fstatat(root.fd(), "data.sqlite", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      return nullptr;
    project::refuse_linked_parts(project_dir);
    return store::open(project_dir / "data.sqlite");
  } catch (const std::exception& e) {
    log::warn("save", "上次保存补完了，但工程库没打开，库里记下的没有跟上：" + error_text(e));
  }
  return nullptr;
}

}  // namespace

std::string file_state(std::string_view bytes) { return compile::master_state(bytes); }

std::string kept_apart_warning(const std::string& master, const std::string& where) {
  return fmt::format("「{}/{}」里的关卡都删掉了，这份正本也删了；它里面其他的文字（标题、说明、注释）原样存进了「{}」",
                     project::kLevelsDir, text::to_valid_utf8_lossy(master), text::to_valid_utf8_lossy(where));
}

std::string entry_state(const fsx::Dir& levels, const std::string& name) {
  switch (fsx::kind_at(levels, name)) {
    case fsx::Kind::none: return "";
    case fsx::Kind::link: return "link";
    case fsx::Kind::file: break;
    default: return "other";
  }
  try {
    const auto bytes = fsx::read_at(levels, name, kMaxStateBytes);
    return bytes ? file_state(*bytes) : "";
  } catch (const Error&) {
    return "other";
  }
}

namespace {

// Writes `text` beside `name` in `dir` under its staged name (a folder at a
// staged name is gone around); returns the staged name. `shown_as`: how a
// failure names a file of that folder.
std::string stage_text(const fsx::Dir& dir, const std::string& name, std::string_view text,
                       std::string (*shown_as)(const std::string&)) {
  const std::string shown_name = shown_as(name);
  std::string stage = staged_name(name);
  for (int n = 2; fsx::kind_at(dir, stage) == fsx::Kind::folder; ++n) {
    if (n > kMaxStagedTries)
      throw Error(fmt::format("写 {} 失败：暂存用的名字都被文件夹占着（{}）", shown_name, shown_as(staged_name(name))));
    stage = staged_name(name) + "-" + std::to_string(n);
  }
  try {
    fsx::write_at(dir, stage, text, mode_of(dir, name));
  } catch (const Error& e) {
    throw Error(fmt::format("写 {} 失败：{}", shown_name, e.message()));
  }
  return stage;
}

}  // namespace

std::vector<std::string> carry_out_save(const stdfs::path& project_dir, const fsx::Dir& levels, const SavePlan& plan,
                                        store::Pool& pool) {
  g_steps = 0;
  const fsx::Dir state = fsx::open_dir_within(project_dir, project_dir / kStateDir, true);
  // The journal has one name: an empty folder there is removed, one with
  // something in it is not gone around.
  if (fsx::kind_at(state, kJournal) == fsx::Kind::folder)
    if (auto w = remove_leftover(state, kJournal, std::string(kStateDir) + "/" + kJournal, kJournalKept); !w.empty())
      throw Error(w + "；正本没有改动");
  std::vector<std::string> staged;
  // Text kept apart: its file name and its staged name in the planning folder.
  std::optional<fsx::Dir> planning;
  std::vector<std::pair<std::string, std::string>> notes;
  try {
    for (const auto& w : plan.writes) {
      step();
      staged.push_back(stage_text(levels, w.name, w.text, shown));
    }
    if (!plan.notes.empty())
      planning = fsx::open_dir_within(project_dir, project_dir / project::u8path(project::kPlanningDir), true);
    std::set<std::string> taken;
    for (const auto& n : plan.notes) {
      step();
      // Within NAME_MAX with a "-99999" and ".md" after it.
      const std::string name = free_name(
          *planning,
          fsx::shortened_name(std::string(kNotesPrefix) + n.master.substr(0, n.master.size() - 3), NAME_MAX - 9), taken);
      taken.insert(name);
      notes.emplace_back(name, stage_text(*planning, name, n.text, shown_kept));
    }
    step();
    fsx::write_at(state, kJournal, journal_text(plan, staged, notes));
  } catch (const Error&) {
    for (const auto& s : staged) unlink_quietly(levels, s);
    for (const auto& [name, s] : notes) unlink_quietly(*planning, s);
    throw;
  }
  // From here on the journal stands for the save: what does not happen now
  // is finished by the next save or compile. What this save writes is
  // recorded before any master changes (and in the journal, for the run
  // that finishes it): a save stopped before the journal says nothing of
  // levels it wrote nowhere.
  try {
    step();
    if (!plan.saved_ids.empty()) store::set_meta(pool, kSavedIdsKey, plan.saved_ids);
    // Text kept apart is in place before the masters that held it go.
    for (std::size_t i = 0; i < notes.size(); ++i) {
      step();
      const JournalEntry e{notes[i].first, notes[i].second, "", file_state(plan.notes[i].text), {}, plan.notes[i].master};
      if (auto put = keep_notes(*planning, e)) notes[i].first = std::move(*put);
    }
    for (std::size_t i = 0; i < plan.writes.size(); ++i) {
      step();
      fsx::rename_at(levels, staged[i], levels, plan.writes[i].name);
    }
    for (const auto& r : plan.removals) {
      step();
      remove_file(levels, r.name);
    }
  } catch (const Error& e) {
    throw Error(e.kind(), e.message() + "（正本只换了一部分，下次保存或编译时会先把它做完）");
  }
  step();
  touch_record(state, levels, plan.record);
  // The database's copy of the record, the masters' bytes and the levels'
  // bases, once the masters are as they say: a save stopped before leaves
  // them as they were, and the run that finishes it writes them.
  if (const auto unkept = keep_save_meta(pool, plan.record, plan.states, plan.bases); !unkept.empty())
    throw Error(unkept_meta_text(unkept));
  step();
  unlink_quietly(state, kJournal);
  std::vector<std::string> kept;
  for (const auto& [name, stage] : notes) kept.push_back(shown_kept(name));
  return kept;
}

std::size_t journal_entries(std::string_view text) {
  const Journal j = read_journal(text);
  return j.writes.size() + j.removals.size() + j.notes.size();
}

bool has_unfinished_save(const stdfs::path& project_dir) {
  // A folder at the journal's name is no journal (save_blockers names one).
  const auto state = fsx::try_open_dir_within(project_dir, project_dir / kStateDir);
  if (!state) return false;
  const fsx::Kind kind = fsx::kind_at(*state, kJournal);
  return kind != fsx::Kind::none && kind != fsx::Kind::folder;
}

std::map<std::string, compile::LevelSource> unfinished_save_places(const stdfs::path& project_dir) {
  try {
    const auto state = fsx::try_open_dir_within(project_dir, project_dir / kStateDir);
    if (!state || fsx::kind_at(*state, kJournal) != fsx::Kind::file) return {};
    const auto text = fsx::read_at(*state, kJournal, kMaxJournalBytes);
    if (!text) return {};
    return compile::base_sources(read_journal(*text).bases);
  } catch (const std::exception&) {
    // A journal that does not read is named by the run that finishes it.
    return {};
  }
}

std::vector<std::string> save_blockers(const stdfs::path& project_dir) {
  std::vector<std::string> out;
  // A folder with something in it: an empty one the next save removes.
  auto full_folder = [](const fsx::Dir& dir, const std::string& name) {
    if (fsx::kind_at(dir, name) != fsx::Kind::folder) return false;
    const auto sub = dir.try_sub(name);
    return sub && !fsx::names_at(*sub).empty();
  };
  try {
    if (auto state = fsx::try_open_dir_within(project_dir, project_dir / kStateDir)) {
      if (full_folder(*state, kJournal))
        out.push_back(folder_in_the_way(std::string(kStateDir) + "/" + kJournal, kJournalKept));
      for (const auto& name : leftovers(*state, is_state_leftover))
        if (full_folder(*state, name)) out.push_back(folder_in_the_way(std::string(kStateDir) + "/" + name, kStagedKept));
    }
    if (auto levels = fsx::try_open_dir_within(project_dir, project_dir / project::u8path(project::kLevelsDir)))
      for (const auto& name : leftovers(*levels, is_leftover))
        if (full_folder(*levels, name)) out.push_back(folder_in_the_way(shown(name), kStagedKept));
  } catch (const Error&) {
    // A linked or unreadable folder: the compile refuses it on its own.
  }
  return out;
}

std::vector<std::string> finish_unfinished_save(const stdfs::path& project_dir, store::Pool* pool) {
  const stdfs::path levels_path = project_dir / project::u8path(project::kLevelsDir);
  const stdfs::path state_path = project_dir / kStateDir;
  const stdfs::path planning_path = project_dir / project::u8path(project::kPlanningDir);
  {
    // Nothing to do is found without the lock (nor a state folder made).
    auto levels = fsx::try_open_dir_within(project_dir, levels_path);
    auto state = fsx::try_open_dir_within(project_dir, state_path);
    auto planning = planning_folder(project_dir);
    const bool journal = state && fsx::kind_at(*state, kJournal) != fsx::Kind::none;
    if (!journal && !(levels && !leftovers(*levels, is_leftover).empty()) &&
        !(state && !leftovers(*state, is_state_leftover).empty()) &&
        !(planning && !leftovers(*planning, is_notes_leftover).empty()))
      return {};
  }
  fsx::ProjectLock lock(project_dir, kStateDir);
  const fsx::Dir state = fsx::open_dir_within(project_dir, state_path, true);
  const auto levels = fsx::try_open_dir_within(project_dir, levels_path);
  std::optional<fsx::Dir> planning;
  std::vector<std::string> warnings;
  const std::string journal_shown = std::string(kStateDir) + "/" + kJournal;
  const fsx::Kind journal_kind = fsx::kind_at(state, kJournal);
  if (journal_kind == fsx::Kind::folder) {
    // No journal a save writes: an empty folder is removed, one with
    // something in it is named.
    if (auto w = remove_leftover(state, kJournal, journal_shown, kJournalKept); !w.empty())
      warnings.push_back(std::move(w));
  } else if (journal_kind != fsx::Kind::none) {
    std::optional<Journal> journal;
    std::string unread;
    try {
      const auto text = fsx::read_at(state, kJournal, kMaxJournalBytes);
      if (text) journal = read_journal(*text);
    } catch (const std::exception& e) {
      unread = text::to_valid_utf8_lossy(error_text(e));
    }
    if (journal && levels) {
      bool finished = false;
      if (!journal->notes.empty()) planning = fsx::open_dir_within(project_dir, planning_path, true);
      auto more = finish(*levels, state, planning ? &*planning : nullptr, *journal, finished);
      if (more.empty())
        warnings.push_back("上次保存没做完就停了：这次先按它留下的记录把正本补完了");
      // The database as the finished save was to leave it; opened here when
      // the caller has not opened it yet (a compile), so that the compile
      // judges the levels by the record and bases of that save.
      store::PoolPtr opened;
      if (finished && !pool) pool = (opened = project_database(project_dir)).get();
      if (finished && pool) {
        // The masters as the finished save left them.
        compile::LevelDigests states = compile::stored_level_digests(*pool, compile::kMasterStatesKey);
        for (const auto& w : journal->writes) states[w.name] = w.after;
        for (const auto& r : journal->removals) states.erase(r.name);
        if (const auto unkept = keep_save_meta(*pool, journal->record, compile::level_digests_json(states),
                                               journal->bases);
            !unkept.empty())
          throw Error("上次保存没做完就停了：" + unkept_meta_text(unkept));
        if (!journal->saved_ids.empty()) {
          try {
            store::set_meta(*pool, kSavedIdsKey, journal->saved_ids);
          } catch (const Error& e) {
            log::warn("save", "工程库里记下的已写关卡没有更新：" + e.message());
          }
        }
      }
      warnings.insert(warnings.end(), more.begin(), more.end());
    }
    const bool gone = ::unlinkat(state.fd(), kJournal, 0) == 0 || errno == ENOENT;
    const std::string why = gone ? "" : std::strerror(errno);
    if (!unread.empty())
      warnings.push_back(fmt::format("上次保存留下的记录「{}」读不出（{}）：没有按它补完，{}", journal_shown, unread,
                                     gone ? "已删除它" : "也删不掉它（" + why + "）——请手动删除"));
    else if (!gone)
      warnings.push_back(fmt::format("上次保存留下的记录「{}」删不掉（{}）：请手动删除", journal_shown, why));
  }
  if (levels)
    for (const auto& name : leftovers(*levels, is_leftover))
      if (auto w = remove_leftover(*levels, name, shown(name), kStagedKept); !w.empty()) warnings.push_back(std::move(w));
  for (const auto& name : leftovers(state, is_state_leftover))
    if (auto w = remove_leftover(state, name, std::string(kStateDir) + "/" + name, kStagedKept); !w.empty())
      warnings.push_back(std::move(w));
  if (!planning) planning = planning_folder(project_dir);
  if (planning)
    for (const auto& name : leftovers(*planning, is_notes_leftover))
      if (auto w = remove_leftover(*planning, name, shown_kept(name), kStagedKept); !w.empty())
        warnings.push_back(std::move(w));
  return warnings;
}

namespace testing {
void stop_save_at(int n) { g_stop_at = n; }
int steps_of_last_save() { return g_steps.load(); }
}  // namespace testing

}  // namespace tavik::export_
