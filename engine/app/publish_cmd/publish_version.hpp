#pragma once
// Publishing an engine project as a numbered version of one publish profile:
// the version rules, the artifact assembled from the content (handed over or
// baked here), the archive "交付产物/{profile}/{version}.vrka", the profile's
// delivery copy "交付产物/artifact_{profile}.vrka" and the publish_versions
// row; deleting a version again with the roll-back of the delivery copy.
// Also the content the engine bakes itself, with the media it uses, shared by
// publishing and by playing from qvx.
// Its sections live in this folder, one file each: versions.cpp, paths.cpp,
// files.cpp, temps.cpp, repair.cpp, publishing.cpp, deleting.cpp and
// content.cpp (internal.hpp: what they share).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/dir.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/publish/publish.hpp"

namespace tavik::store {
class Pool;
struct PublishVersion;
}

namespace tavik::publish_cmd {

// ---- Version rules ----

// The "x.y" base of a version text: trimmed, leading "v"s removed, split at
// "."; x is the first piece as an unsigned 32-bit number (a leading "+"
// accepted, 1 when missing or not a number), y the second (0 likewise).
std::string version_base(std::string_view version);
// Exactly three decimal numbers joined by ".", each without leading zeros
// and at most 4294967295.
bool is_version_text(std::string_view text);
// The one reading of a version text the user gives (publishing, playing,
// exporting): trimmed, one leading "v" removed, then is_version_text. The
// version as stored ("x.y.z"), or nullopt.
std::optional<std::string> read_version(std::string_view text);
// A name or path as a log line shows it: valid UTF-8 with every control
// character (a line break among them) written as an escape ("\n", "\x1b"),
// so that a folder or level name cannot begin a line of its own.
std::string log_text(std::string_view text);
// "版本号要写成 x.y.z（三段数字），收到「{}」" with the trimmed text.
std::string version_refusal(std::string_view text);
// The next version after `newest` (the profile's newest published version,
// if any) on the base `base_text`: base.0 without a newest version or when
// its first two pieces differ from the base, else the next patch number.
std::string default_version(std::string_view base_text, const std::optional<std::string>& newest);

// ---- Paths ----

// The folder of published artifacts: `project_dir`/交付产物.
std::filesystem::path delivery_dir(const std::filesystem::path& project_dir);
// A profile id must be one plain name (no "/", "\", "..", NUL, not empty) to
// name a folder and a file; throws Error otherwise.
void check_profile_id(std::string_view profile_id);
// Checks what a publish puts into paths before anything is read or written:
// the profile id (check_profile_id) and a given version, which must read as
// a version (read_version; blank: the default).
// Throws Error with the user's message.
void check_publish_names(std::string_view profile_id, const std::optional<std::string>& version);
// The version part of that check alone.
void check_version(const std::optional<std::string>& version);
// 交付产物/{profile}/{version}.vrka, or nullopt when either piece is not a
// plain name.
std::optional<std::filesystem::path> archive_path(const std::filesystem::path& project_dir,
                                                  std::string_view profile_id, std::string_view version);
// 交付产物/artifact_{profile}.vrka, or nullopt when the id is not a plain name.
std::optional<std::filesystem::path> delivery_copy_path(const std::filesystem::path& project_dir,
                                                        std::string_view profile_id);

// Refuses a 交付产物 (and, with a profile id, its folder 交付产物/{profile})
// that is a link or no folder, naming it: "路径越界：「交付产物」是链接，…".
// Run before anything is baked or written; nothing is made.
void check_delivery_folder(const std::filesystem::path& project_dir,
                           std::optional<std::string_view> profile_id = std::nullopt);

// ---- Publishing ----

// The content of one publish. Absent lists are passed on as absent.
struct PublishRequest : publish::BakedContent {
  std::string profile_id;
  std::optional<std::string> version;  // absent or blank: the default next version
  std::optional<std::vector<artifact::ArtifactLevel>> clips;
  bool bake_in_engine = false;  // bake the project's levels here instead
  std::optional<std::string> note;
};

// Refuses a publish whose content has no level, naming why (nothing baked,
// or nothing handed over); nothing is written then.
void check_has_levels(const PublishRequest& request);

// What a publish stopped by a stop signal before its version is recorded
// says.
inline constexpr std::string_view kPublishStopped =
    "发布被中断：收到停止信号，这个版本没有发布；已发布的产物没有改动";

// The temporary files of one publish's archives: the archive staged as
// `own_archive` in `archives` (交付产物/{profile}) and the delivery copy
// staged as `own_copy` in `delivery` (交付产物), both held open. On
// construction removes the atomic writer's temporary files of archive
// targets (".vrka", and the staged ".publishing" files) that runs no longer
// alive left in the two folders. The publish is stopped by SIGINT or
// SIGTERM at its next check() or before settle(), failing with
// "发布被中断…"; only then are the staged files and their temporary files
// removed (cmd::StopGate). Once settle() has run, the staged files have
// taken their places and are left alone; without it, the destructor removes
// them too.
class PublishTemps {
public:
  PublishTemps(std::shared_ptr<const fsx::Dir> delivery, std::shared_ptr<const fsx::Dir> archives,
               std::string own_archive, std::string own_copy);
  ~PublishTemps();
  PublishTemps(const PublishTemps&) = delete;
  PublishTemps& operator=(const PublishTemps&) = delete;
  // Throws Error("发布被中断…") once an interrupt has asked the run to stop.
  void check();
  // Runs `step` (the row and the renames) unless a stop was asked; an
  // interrupt waits for it.
  void settle(const std::function<void()>& step);

private:
  std::shared_ptr<const fsx::Dir> delivery_, archives_;
  std::string own_archive_, own_copy_;
  std::unique_ptr<cmd::StopGate> gate_;
};

// Puts right what a publish or deletion of the profile stopped by a kill
// (or an earlier build) left in 交付产物: a version recorded whose staged
// archive has not taken its name gets it; staged files and the atomic
// writer's temporary files of runs no longer alive go; and the delivery copy
// is made the archive of the newest version when it differs (compared and
// copied in blocks). An archive that is not the file its row recorded (of
// another size, or with another SHA-256 than the row keeps) is copied
// nowhere: the delivery copy stays as it is, and the log line says whether
// it still matches the row. A row of an earlier build keeps no digest: its
// archive is copied only when it reads as a whole artifact, and over a copy
// that is no other archive only when that copy does not; a copy written
// from such an archive (here, or by a deletion's roll-back) never vouches
// for it, and the archive's digest is then not recorded where the two hold
// the same bytes (the digest of what the copy is written from is kept in
// the project meta first; one that cannot be kept leaves the copy as it is,
// for the next time). Runs in
// its turn under the project's versions lock (".vrk/versions.lock", as
// publishes and deletions). A final archive "{version}.vrka" is
// never removed: one without a row (a restored or older database, a file
// copied in by hand) is kept and named in the log, and its version number is
// never given to a new publish. Runs before every publish, listing, play and
// deletion of the profile's versions, so all of them see the same versions.
// Everything by descriptor from the project; a linked folder on the way is
// left alone. Lines are logged; what cannot be done is left for the next
// time (never throws). When another publish, deletion or repair holds the
// versions lock, it says at once that `action` (what the caller is doing:
// "播放", "列出版本") waits for it, as a publish or deletion says so, and
// waits its turn.
void repair_published(store::Pool& pool, const std::filesystem::path& project_dir, std::string_view profile_id,
                      std::string_view action);

// Why the archive of `row`, `archive_bytes` long at `archive`, is not the
// file the row recorded: "版本 {v} 的记录和它的归档对不上：记录是 {n} 字节，
// 归档 {path} 是 {m} 字节…"; none when the sizes agree or the row holds no
// size. The repair logs it for every such row (so a listing names them).
std::optional<std::string> archive_mismatch(const store::PublishVersion& row, std::uint64_t archive_bytes,
                                            const std::filesystem::path& archive);
// Play and export of a version refuse its archive with that message.
void check_archive_matches(const store::PublishVersion& row, std::uint64_t archive_bytes,
                           const std::filesystem::path& archive);

// The largest archive or delivery copy read whole when no row records its
// size (a row of an earlier build, a delivery copy played without rows).
inline constexpr std::uint64_t kMaxUnrecordedArchiveBytes = std::uint64_t{2} << 30;

// The archive of the version `row` records (交付产物/{profile}/{version}.vrka
// of `project_dir`), read whole by descriptor from the project: no folder on
// the way and not the archive itself is followed as a link. The open file is
// looked at before anything is read: one of another size than the row
// recorded is refused with archive_mismatch's message, and one past
// kMaxUnrecordedArchiveBytes (a row without a size) with the bound; bytes
// whose SHA-256 is not the one the row keeps (damaged at their size) are
// refused too ("版本 {v} 的归档 {path} 和发布时记下的 SHA-256 对不上…"). nullopt
// when the archive or a folder on the way is missing, or when the row's
// names are no plain names. A link is refused by name ("路径越界：「交付产物/
// {profile}/{version}.vrka」是链接，…"); other failures
// "读归档产物失败：{path}：{why}".
std::optional<std::string> read_archive(const std::filesystem::path& project_dir, const store::PublishVersion& row);
// The profile's delivery copy (交付产物/artifact_{profile}.vrka), read the
// same way under kMaxUnrecordedArchiveBytes; nullopt when it is missing.
std::optional<std::string> read_delivery_copy(const std::filesystem::path& project_dir, std::string_view profile_id);
// For the newest version of its profile when its row keeps no digest (a row
// of an earlier build) and the profile's delivery copy does not vouch for
// its archive: the two hold different bytes, so which of the two was
// published cannot be told ("版本 {v} 的归档 {path} 和交付副本 {path} 不一样，
// …分不出哪个是发布时的"), or the copy was written from that archive (a
// deletion's roll-back, the repair's refill), so it is no second witness
// ("版本 {v} 的归档 {path} 和交付副本 {path} 相同，但交付副本是从这个归档复制
// 出来的…"). Nothing when the row keeps a digest (the repair records one
// where two independent copies agree), is not the newest, there is no
// delivery copy to hold it against, or the archive does not read as a whole
// artifact (named as damaged where it is read). By descriptor, never
// through a link.
std::optional<std::string> unvouched_archive(store::Pool& pool, const std::filesystem::path& project_dir,
                                             const store::PublishVersion& row);

// For tests: called with the name of each step as a publish reaches it:
// "archive-staged", "delivery-staged" (both files written beside their
// places), "recorded" (the version row is in, the files not yet in place),
// "placed" (the archive is in place, the delivery copy not yet); and as a
// deletion reaches them: "delete-hidden" (the archive moved aside),
// "delete-copied" (the rolled-back delivery copy written beside its place),
// "delete-recorded" (the row gone and the delivery copy in place, the
// archive not yet removed). Publishes, deletions and the repair reach
// "versions-lock" right before they wait for their turn (the versions lock).
// Empty: none.
void set_publish_step_hook(std::function<void(std::string_view step)> hook);

// Where a publish reads and writes besides the database.
struct PublishPlace {
  std::filesystem::path project_dir;
  // The venue document (site.json); absent or unreadable: no venue.
  std::optional<std::filesystem::path> site_json;
  // The folder whose 屏幕 pages go into the artifact; none: no pages.
  std::optional<std::filesystem::path> screen_root;
  // Recorded as the last writer when the revision is raised.
  std::string writer = "editor";
};

struct PublishResult {
  std::string version;
  std::optional<std::string> previous_version;
  std::string artifact_path;  // the delivery copy
  std::string archive_path;
  std::uint32_t tile_count = 0;
  std::uint64_t universe_count = 0;
  std::uint64_t level_count = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> warnings;
  bool operator==(const PublishResult&) const = default;
};

// Publishes one version. The profile id and a given version are checked
// before anything is written; a given version that the profile already has
// (a row, or an archive in its folder) is refused, and a default one goes
// past every version of its base with a row or an archive. The version is
// chosen again and its row inserted in one write transaction, under the
// unique index of (profile, version). The caller holds the project's edit
// lock; from the reading of the versions on, the publish holds the
// project's versions lock (".vrk/versions.lock"), so that a deletion waits
// for it. The
// archive and the delivery copy are written beside their places first; the
// row and both renames then happen together as far as an interrupt is
// concerned, so a publish that fails or is stopped leaves the previous
// delivery copy, no row and no archive. Leftovers of killed runs are put
// right first (repair_published). Throws Error with the user's message.
PublishResult publish_version(store::Pool& pool, const PublishPlace& place, PublishRequest request);

// The result as the front end receives it (snake_case keys in declared order).
nlohmann::ordered_json publish_result_json(const PublishResult& result);

// "{screen}（改 n / 增 n / 删 n）" for every screen whose pages changed
// between two manifests, in byte order of the screen ids.
std::vector<std::string> screens_change_report(const nlohmann::json& old_manifest,
                                               const nlohmann::json& new_manifest);

// ---- Deleting ----

struct DeleteResult {
  std::string deleted;                // the deleted version
  std::optional<std::string> latest;  // the profile's newest remaining version
  bool operator==(const DeleteResult&) const = default;
};

// Deletes the row `id` and its archive and makes the delivery copy the
// newest remaining archive of the profile (or removes it when none remains).
// It runs in its turn under the project's versions lock, which publishes
// take too, and reads the rows in it. The archive is first moved aside to a
// staged name and the new delivery copy written beside its place; only then
// is the row deleted, and the copy takes its place once the row is gone, so
// a deletion that fails (a full disk, the database busy) or is stopped
// changes nothing, and one killed at any step leaves the version whole (the
// repair puts the archive back while the row exists) or gone. The deletion
// of the newest version is refused, changing nothing, when the delivery
// copy cannot be rolled back: the newest remaining archive missing, or no
// file at its name (a link, a folder), named as it stands ("删除版本 {} 没有
// 执行：删掉它后最新版是 {}，而它的归档「{}」不存在——…"), or not the file
// its row recorded: the delivery copy is never left the deleted version,
// nor made such a file (of another size or SHA-256 than its row recorded,
// or, for a row that keeps no digest, one that does not read as a whole
// artifact). Rolling back to the archive of a row that keeps no digest,
// the digest of the new copy is kept in the project meta with the row's
// deletion, so that no later repair takes the copy for a witness of that
// archive. The caller holds the project's edit lock.
// Files are touched only at their names inside 交付产物, opened from the
// project by descriptor: a link on the way refuses the deletion, naming it.
// Throws Error.
DeleteResult delete_version(store::Pool& pool, const std::filesystem::path& project_dir, const std::string& id);

// {"deleted": version, "latest": version or null}
nlohmann::json delete_result_json(const DeleteResult& result);

// ---- Content baked in the engine ----

// Bakes the project's levels (transition levels left out) into artifact
// levels and prints the "使用 engine 烘焙" line. Throws Error
// "engine 烘焙失败：{}" when the bake fails.
std::vector<artifact::ArtifactLevel> engine_levels(store::Pool& pool);

// Appends `id` unless it is absent or already listed.
void push_unique(std::vector<std::string>& ids, const std::optional<std::string>& id);
// The resource ids the content uses, first use first: per level (then per
// clip) its sounds, its objects' sounds and its exits' sound effects.
std::vector<std::string> media_ids(const std::vector<artifact::ArtifactLevel>& levels,
                                   const std::vector<artifact::ArtifactLevel>& clips);
// The media the content uses, read from the project's media folder and
// embedded; a file that cannot be read, or one past
// resource::kMaxAudioImportBytes (the largest sound an import takes in), is
// left out with a warning line naming why (and the bound). A link on the
// way fails the call, naming it.
std::vector<artifact::ArtifactResource> collect_media(store::Pool& pool, const std::filesystem::path& media_dir,
                                                      const std::vector<artifact::ArtifactLevel>& levels,
                                                      const std::vector<artifact::ArtifactLevel>& clips);
// The project meta "compatible_products" when it is a JSON array of texts;
// nullopt when it is missing, unreadable or anything else.
std::optional<std::vector<std::string>> compatible_products(store::Pool& pool);

// Everything the engine bakes for one artifact: the playable levels, the
// transition levels as clips and the media both use.
struct EngineContent {
  std::vector<artifact::ArtifactLevel> levels;
  std::vector<artifact::ArtifactLevel> clips;
  std::vector<artifact::ArtifactResource> resources;
};
// Bakes every level of the project once and collects its media. Throws
// Error "engine 烘焙失败：{}", or "工程里没有可玩的关卡（全是转场片段？）".
EngineContent bake_content(store::Pool& pool, const std::filesystem::path& media_dir);

// Fills the request's levels and the first level's frames, object-index
// frames and objects from baked levels, as publishing with the engine's bake
// does.
void use_baked_levels(PublishRequest& request, std::vector<artifact::ArtifactLevel> levels);

}  // namespace tavik::publish_cmd
