#pragma once
// Process-wide playback state shared by the playback host, the screen-page
// scheme and the screen commands.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace tavik::playback {

// The screen state: one JSON object the screen pages show (scores, lives, ...).
nlohmann::json screen_state();
void set_screen_state(const nlohmann::json& value);

// While an artifact with screen pages plays, the folder its pages were
// unpacked into; the screen-page scheme serves from it instead of the project.
std::optional<std::filesystem::path> screen_root_override();
void set_screen_root_override(std::optional<std::filesystem::path> root);

}  // namespace tavik::playback
