#pragma once
// Content packs: the delivery folder the stage player reads on site. One pack
// holds any number of plays (an artifact with optional poster and promo), the
// media they use and shared transition clips as raw frame files (.vrkf).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavik::artifact {
struct Artifact;

// False when the value is an object whose `id` is a text equal to `id`.
bool id_differs(std::string_view id, const nlohmann::json& value);
}  // namespace tavik::artifact

namespace tavik::fsx {
class Dir;
}

namespace tavik::content_pack {

struct PackMediaFile {
  std::string_view id;
  std::string_view ext;  // without the dot
  std::string_view bytes;
};

struct PackImage {
  std::string_view file_name;  // "poster.<ext>" / "promo.<ext>"
  std::string_view bytes;
};

struct ContentPackRequest {
  std::string_view artifact_bytes;
  std::string_view play_id;
  std::string_view name;
  std::string_view version;
  std::vector<PackMediaFile> media;
  std::optional<PackImage> poster;
  std::optional<PackImage> promo;
};

struct ContentPackReport {
  std::vector<std::string> files;  // relative paths, "/" separated, in writing order
  std::vector<std::string> warnings;
  std::uint64_t bytes = 0;
};

// Where `target` lies in the project folder `root`: its path below the root
// (plain names joined with "/", "" for the root itself) when it is inside by
// its written path or by its resolved one, also when either is reached
// through another path to the same folder (a linked parent, a link into the
// project); nullopt when it is outside. Only reads what stands on the way.
std::optional<std::string> place_in_project(const std::filesystem::path& root, const std::filesystem::path& target);

// How a stop reaches a pack's writing (each optional).
struct PackSteps {
  // Throws the stop's failure once a stop was asked: called before each file
  // and between the pieces of one (a megabyte each), so that however large
  // a file is, a stop ends the writing within it.
  std::function<void()> check;
  // Runs the writing of manifest.json (what makes the play part of the
  // pack) unless a stop was asked (then throws as check); a stop asked
  // meanwhile waits for it.
  std::function<void(const std::function<void()>&)> commit;
};

// Adds one play to the pack folder (created when missing) and rewrites
// manifest.json last. With `root` (the project) a pack folder inside it (by
// place_in_project) is opened from it by descriptor, a link on the way
// refused by name; any other is a folder outside every project, made where
// it is. Inside the pack every folder is entered by descriptor and a link
// there fails the write. What writes of this computer that no longer run
// left in the pack's folders (the writer's temporary files) goes first.
// Throws Error; files written before a failure stay whole (a file is never
// left half written: the one being written when a failure or a stop comes
// goes, its temporary file removed), and manifest.json is as it was. A new
// pack folder that fails is removed with what was made in it.
ContentPackReport write_content_pack(const std::filesystem::path& pack_dir, const artifact::Artifact& artifact,
                                     const ContentPackRequest& request, const std::filesystem::path& root = {},
                                     const PackSteps& steps = {});

// Whether a text may name a folder or file of the pack: 1 to 64 code points
// after trimming, no "..", none of " * / : < > ? \ | and no control character.
bool is_valid_asset_id(std::string_view id);

// Every "/" replaced by "\".
std::string to_backslashes(std::string_view text);

// Writes one file under the pack folder held open (parents made by
// descriptor) and books it in the report. `relative` is "/" separated; every
// piece must be a plain name. `check` (when given) is called before the
// file and between its pieces: what it throws ends the writing, the
// temporary file removed, and is thrown on.
void write_pack_file(const fsx::Dir& pack, std::string_view relative, std::string_view bytes,
                     ContentPackReport& report, const std::function<void()>& check = {});

// For tests: called with the relative path of the file being written after
// each piece of it. Empty: none.
void set_pack_step_hook(std::function<void(std::string_view step)> hook);

// The bytes of a frames file: the 16-byte "VRKF" header (big-endian width,
// height and count) followed by the frames. Throws Error on a bad size.
std::string encode_frames_file(std::uint32_t width, std::uint32_t height,
                               const std::vector<std::vector<std::uint8_t>>& frames);

}  // namespace tavik::content_pack
