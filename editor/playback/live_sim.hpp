#pragma once
// The live simulation: the current engine project's levels baked and
// assembled as a publish would, written to a fixed temporary artifact and
// played as a simulation session.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tavik::playback {

// "vrk_sim_live.vrka" in this user's private temporary folder; throws Error
// when that folder is not ours (see sys::private_temp_dir).
std::filesystem::path live_artifact_path();

// Bakes, assembles and writes the artifact on the calling thread, then starts
// the session and returns {"live": true}. Throws Error with the user's
// message when anything before the session start fails.
nlohmann::json start_live_simulation(std::optional<std::uint32_t> frames, std::optional<std::string> start_level,
                                     bool turbo);

}  // namespace tavik::playback
