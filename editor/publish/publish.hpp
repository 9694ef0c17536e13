#pragma once
// The editor's publish commands on the current engine project: publishing a
// version, listing and deleting versions, and exporting a published version
// as a content pack for the stage player. The command layer hands in the
// current project's pool and folders; the operations themselves are those of
// the engine command layer (engine/app/publish_cmd/publish_version.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/artifact/content_pack.hpp"  // PackSteps

#include "engine/app/publish_cmd/publish_version.hpp"

namespace tavik::store {
class Pool;
struct PublishVersion;
}  // namespace tavik::store

namespace tavik::lib {

// The current engine project as the publish commands use it.
struct PublishProject {
  std::filesystem::path dir;        // the project folder
  std::filesystem::path media_dir;  // its 素材 folder
  // The folder whose 屏幕 pages are published (the playback override when
  // one is set, else the project folder); none: no pages.
  std::optional<std::filesystem::path> screen_root;
  // The venue document, normally site.json of the application-data folder.
  std::optional<std::filesystem::path> site_json;
};

// ---- publish ----

// The `resources` argument of `publish` from its JSON text: a list whose
// elements are {id, mime?, dataB64} objects (other keys ignored) or
// [id, mime, dataB64] arrays. Throws json::ReadError.
std::vector<artifact::ArtifactResource> resources_from_text(std::string_view json_text);

// Publishes one version of the current project (writer "editor"). Throws
// Error with the user's message.
publish_cmd::PublishResult publish_version(store::Pool& pool, const PublishProject& project,
                                           publish_cmd::PublishRequest request);

// ---- list_publish_versions ----

// A database time as the front end reads it: trimmed; kept when empty or
// when it holds "T"; else spaces become "T" and "Z" is appended.
std::string iso_created_at(std::string_view text);
// PublishVersionDto: id, version, artifact_path, bytes, tile_count,
// universe_count, level_count, created_at.
nlohmann::ordered_json publish_version_dto(const store::PublishVersion& row);
// The newest `limit` (default 20) versions of a profile, newest first.
// With the project's folder, what an interrupted publish left is put right
// first (publish_cmd::repair_published), so the list shows what plays.
nlohmann::ordered_json list_publish_versions(store::Pool& pool, const std::string& profile_id,
                                             std::optional<std::uint32_t> limit,
                                             const std::filesystem::path& project_dir = {});

// ---- delete_publish_version ----

// {"deleted": version, "latest": version or null}. Throws Error.
nlohmann::json delete_publish_version(store::Pool& pool, const PublishProject& project, const std::string& id);

// ---- export_content_pack ----

struct ContentPackArgs {
  std::string profile_id;
  std::optional<std::string> version;
  std::string target_dir;
  std::optional<std::string> play_id;
  std::optional<std::string> title;
  std::optional<std::string> poster;  // image file path
  std::optional<std::string> promo;   // image file path
};

struct ContentPackDto {
  std::string dir;
  std::string version;
  std::string play_id;
  std::vector<std::string> files;  // written files, joined onto the target folder
  std::uint64_t bytes = 0;
  std::vector<std::string> warnings;
  bool operator==(const ContentPackDto&) const = default;
};

// Writes one published version (the given one, else the newest) of a
// profile as a play of the content pack in the target folder (blank:
// 交付产物/content), with the media it embeds and the optional poster and
// promo images. Throws Error with the user's message. A stop reaches the
// writing of the pack through `steps` (content_pack::write_content_pack):
// before each file and within a large one, the manifest last.
ContentPackDto export_content_pack(store::Pool& pool, const PublishProject& project, const ContentPackArgs& args,
                                   const content_pack::PackSteps& steps = {});

// dir, version, play_id, files, bytes, warnings
nlohmann::ordered_json content_pack_json(const ContentPackDto& dto);

// The largest poster or promo image read.
inline constexpr std::size_t kMaxPackImageBytes = std::size_t{64} << 20;

// The pack file name and bytes of a poster or promo image: "{label}.{ext}"
// (the extension in lower case, "jpg" without one); an image past
// kMaxPackImageBytes is not read. Throws Error "读取 {label} 失败：{}".
std::pair<std::string, std::string> pack_image(const std::filesystem::path& path, std::string_view label);

}  // namespace tavik::lib
