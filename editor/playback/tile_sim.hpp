#pragma once
// The development tile simulator: a Python script ("qp-sim/artnet_sim.py" in
// the source tree) that stands in for the floor's boxes. The editor starts it
// as a child in its own process group, keeps it in one process-wide slot, and
// ends only that group; a process id found in a file is never signalled.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavik::playback {

inline constexpr std::string_view kTileSimFolder = "qp-sim";
inline constexpr std::string_view kTileSimScript = "artnet_sim.py";
inline constexpr std::string_view kTileSimConfig = "tile_sim_config.auto.json";
inline constexpr std::string_view kTileSimLog = "tile_sim_run.log";
inline constexpr std::string_view kTileSimPid = "tile_sim_run.pid";

// The first "qp-sim" holding "artnet_sim.py": from the program's folder and
// five folders above it, then from the working folder and four above it; at
// each level "qp-sim" and then "03-源码/qp-sim".
std::optional<std::filesystem::path> find_tile_sim_dir(const std::optional<std::filesystem::path>& program_dir,
                                                       const std::optional<std::filesystem::path>& working_dir);
// The same from this program's folder and the working folder.
std::optional<std::filesystem::path> find_tile_sim_dir();

// Tests: search from these folders instead (none: back to the real ones).
void set_tile_sim_search_dirs(std::optional<std::filesystem::path> program_dir,
                              std::optional<std::filesystem::path> working_dir);
void clear_tile_sim_search_dirs();

// Writes the configuration (and a test script), then starts the simulator;
// replies {"dir","log","pid","python"}. Throws Error with the user's message.
nlohmann::json start_tile_sim(const nlohmann::json& config, const std::optional<std::string>& script_text,
                              bool autorun);
// Ends the simulator this editor started (its whole process group); nothing
// when none runs.
void stop_tile_sim();
// stop_tile_sim(), then the pid file goes when the folder is found.
void stop_tile_sim_and_forget();
// {"available","running","pid"}; empties the slot once the child has ended.
nlohmann::json tile_sim_status();

}  // namespace tavik::playback
