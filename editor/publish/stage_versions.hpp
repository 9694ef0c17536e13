#pragma once
// Published versions of a stage project: one folder per version inside
// `publish`, the current-version pointer `publish/current.json`, and the
// file listing and SHA-256 digests of the content manifest.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/project_lock.hpp"
#include "engine/app/cmd/stop.hpp"

namespace tavik::stage_project {

struct PublishVersionInfo {
  std::string version;
  std::uint64_t at = 0;  // folder's last-write time, ms since 1970
  std::uint64_t file_count = 0;
  bool current = false;
};
nlohmann::ordered_json to_json(const PublishVersionInfo& info);

struct AssetHash {
  std::string rel;
  std::uint64_t size = 0;
  std::string sha256;
};
nlohmann::ordered_json to_json(const AssetHash& hash);

// True when `version` is one plain folder name of letters, digits, ".", "-"
// and "_" (and not "." or "..").
bool is_version_name(std::string_view version);

// Held by every writer of a project's published versions (the publish's
// exchange and pointer, the roll-back, the deletion and the tidy), so they
// take turns across threads and processes: ".qvx/versions.lock" in the
// project. Waits for the holder; throws the lock's refusals.
class VersionsLock {
public:
  explicit VersionsLock(const std::filesystem::path& project);

private:
  fsx::ProjectLock lock_;
};

std::filesystem::path current_json_path(const std::filesystem::path& project);
// Writes the pointer (atomically) or, without a version, removes it, in the
// project's `publish` folder opened by descriptor (a link on the way is
// refused, naming it). A version that is no folder there is not pointed at.
// Throws Error: "版本不存在：{}" / the writer's text /
// "清理当前版本指针失败：{}".
void set_current_version(const std::filesystem::path& project, const std::optional<std::string>& version);
// The same in `publish` held open.
void set_current_version(const fsx::Dir& publish, const std::optional<std::string>& version);

// The project's `publish` folder, opened from the project by descriptor
// (made when missing and `create`); nullopt when missing. Throws the
// refusal naming a link or file on the way.
std::optional<fsx::Dir> open_publish_folder(const std::filesystem::path& project, bool create);

// Lower-case hex digest, streamed; only a regular file is read (no wait on a
// FIFO or device). Throws Error "读不到 {}：{}" / the read error.
std::string sha256_file(const std::filesystem::path& path);

// Digests of every file under `folder` with the prefix "assets", sorted by
// relative name; empty when `folder` is not a folder or lies outside
// `within` (empty: the folder's parent). The folder is opened once and
// walked as the held one below: a file swapped for a link while the digests
// are made gives no digest (size 0, sha256 ""), never the digest of what the
// link leads to.
std::vector<AssetHash> asset_hashes_of(const std::filesystem::path& folder,
                                       const std::filesystem::path& within = {});
// The same for the folder held open (a version's assets being made): walked
// from that descriptor, each file read as the walk reached it (a file
// without following a link, a link only to a file inside the folder).
std::vector<AssetHash> asset_hashes_of(const fsx::Dir& folder);

// ---- Hidden folders of publishing runs ----

// A folder a run on `version` uses inside `publish/` while it runs:
// ".new-{version}-{pid}" (the version being filled), ".old-{version}-{pid}"
// (a replaced version on its way out, left by earlier builds) or
// ".del-{version}-{pid}" (a deleted version whose files are being removed).
struct RunFolder {
  bool old = false;
  bool deleted = false;
  std::string version;
  long pid = 0;
};
std::optional<RunFolder> read_run_folder(std::string_view name);

// The folder `name` of this run inside `publish` (made anew: what stood
// there goes first), held open. While the object lives the folder counts as
// in use (tidy_publish_folder leaves it alone). The run is stopped by
// SIGINT or SIGTERM at its next check() or before settle(), failing with
// `stopped`; only then is whatever the name holds removed (cmd::StopGate).
// The destructor removes it too.
class OwnRunFolder {
public:
  OwnRunFolder(std::shared_ptr<const fsx::Dir> publish, std::string name, std::string stopped);
  ~OwnRunFolder();
  OwnRunFolder(const OwnRunFolder&) = delete;
  OwnRunFolder& operator=(const OwnRunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder made, held open (it keeps its identity when renamed).
  const fsx::Dir& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  // Throws Error(stopped) once an interrupt has asked the run to stop.
  void check();
  // Runs `step` (a swap, a pointer) unless a stop was asked; an interrupt
  // waits for it.
  void settle(const std::function<void()>& step);
  // Removes what the name holds now (once).
  void remove();

private:
  std::shared_ptr<const fsx::Dir> publish_;
  std::string name_;
  std::filesystem::path path_;
  fsx::Dir dir_;
  std::unique_ptr<cmd::StopGate> gate_;
};

// Tidies a project's `publish/`, held open as `publish`, after runs that
// were stopped: a version that only exists as ".old-{v}-{pid}" of a run no
// longer alive is put back under its name; the ".new-" folders of such runs,
// their ".old-" copies of versions that are in place and the ".del-" folders
// of deletions they left half done are removed (a pointer still naming such
// a deleted version, no longer in place, goes with it), and so
// are the pointer's temporary files (".current.json.tmp-{pid}-…") of
// processes no longer alive; with `drop_blocked` every ".blocked-{v}"
// folder goes too. A line per change is appended to `log` when given. What
// runs still alive (here or in another process) use stays. All of it by
// descriptor in `publish`.
// Never throws; what cannot be done is left for the next time.
void tidy_publish_folder(const fsx::Dir& publish, bool drop_blocked, std::vector<std::string>* log = nullptr);

// The front-end operations. Each checks the project folder first. The list
// and the roll-back tidy `publish/` first (without touching blocked builds).
// Roll-back and deletion hold the VersionsLock throughout; the list holds it
// for its tidy (and skips the tidy where no lock can be taken).
std::vector<PublishVersionInfo> publish_versions(std::string_view project_dir);
// A version that is a link is refused naming it (nothing is changed); the
// roll-back also refuses a version holding a link that may lead out of it
// ("回滚失败：产物里的「{rel}」是链接，指向产物外面；当前版本指针没有改动"). The
// roll-back's pointer write and the whole deletion are gated work
// (cmd::StopGate): an interrupt waits for them, and a stop asked before they
// begin refuses them ("回滚被中断：…" / "删除被中断：…"). The deletion renames
// the version to ".del-{v}-{pid}", then takes it out of the pointer, then
// removes that: stopped anywhere, the version is whole (and current as it
// was) or gone (and not current).
void publish_rollback(std::string_view project_dir, std::string_view version);  // "版本不存在：{}"
void publish_delete(std::string_view project_dir, std::string_view version);    // "版本不存在：{}" / "删除版本失败：{}"

// For tests: called with the name of each step a roll-back ("rollback"
// before its gate, "current.json" before the pointer is written) or a
// deletion ("delete" before its gate, "hidden" before the rename, "pointer"
// before the pointer is cleared, "removing" before the files go)
// reaches, and the asset digests ("hashing" before each file is opened).
// Empty: none.
void set_versions_step_hook(std::function<void(std::string_view step)> hook);
std::vector<AssetHash> asset_hashes(std::string_view project_dir);

}  // namespace tavik::stage_project
