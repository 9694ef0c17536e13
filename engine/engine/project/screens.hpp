#pragma once
// Screen pages: every screen around the floor has a folder under the
// project's 屏幕 folder with index.html as its entry page. This module names
// those folders, reads declared screen sizes, gathers each screen's files
// into a self-contained bundle for an artifact (warning about what will not
// work on site) and builds the manifest of file hashes.
#include "engine/engine/artifact/artifact.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::project {

// The next entry of a folder that is a folder (unreadable entries skipped).
std::optional<std::filesystem::path> screen_dirs_next(std::filesystem::directory_iterator& it);

}  // namespace tavik::project

namespace tavik::screens {

// Screen name → (width, height) in pixels.
using ScreenSizes = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;

// Limits of one gathering run.
inline constexpr std::uint64_t kMaxFileBytes = 16u << 20;     // a file of exactly this size is taken
inline constexpr std::uint64_t kMaxTotalBytes = 64u << 20;    // all screens together
inline constexpr std::uint64_t kMaxScannedBytes = 2u << 20;   // outside-address scan

struct Collected {
  std::vector<artifact::ArtifactScreen> screens;  // in folder-name order
  std::vector<std::string> warnings;              // in the order they arose
};

// Folder-safe form of a screen name; "屏幕" when nothing is left.
std::string safe_screen_name(std::string_view name);

// Sizes from the "screens" array of a site document; text that is not JSON
// gives an empty map.
ScreenSizes parse_screens(std::string_view json_text);

// Gathers every screen folder under `project`/屏幕 into bundles. Problems
// with files become warnings or silent skips; a screen folder (or 屏幕
// itself) that is a link leading out of the project is refused, naming it:
// "路径越界：「屏幕/{name}」是链接，指向工程外面，屏幕页不经由它打包". Links are
// not followed out of a screen folder, and linked folders inside one are not
// entered.
Collected collect_screen_pages(const std::filesystem::path& project, const ScreenSizes& sizes);

// { screen id: { file path: sha256 } }
nlohmann::json screens_manifest(const std::vector<artifact::ArtifactScreen>& screens);

}  // namespace tavik::screens
