#pragma once
// Presenting a stage project in the stage player: the build check, the
// presentation folder and the player start behind qvx_present_project.
#include <filesystem>
#include <string_view>

namespace tavik::commands::present {

namespace fs = std::filesystem;

// <temp>/qvx-present/<16 hex digits>: the FNV-1a hash of the folder text with
// "\" turned into "/" and lower-cased. One project always gets the same one.
fs::path presentation_dir(std::string_view project_dir);

// True when `dist/index.html` is missing or older than index.html,
// vite.config.ts, package.json, tsconfig.json or any file below src/ or
// assets/ (only asked for projects with a package.json).
bool needs_build(const fs::path& project);

}  // namespace tavik::commands::present
