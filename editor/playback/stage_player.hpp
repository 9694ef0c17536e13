#pragma once
// The stage player program `cindrel`: where it is found and how it (and any
// other program started for the user, such as xdg-open) is started. Such
// programs are started detached: from an argument vector (never a shell), in
// a session and process group of their own, neither waited for nor tracked,
// and never left behind as zombies of the editor.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::playback {

namespace fs = std::filesystem;

// The program file's name.
inline constexpr std::string_view kStagePlayerFile = "cindrel";

// The first executable regular file named `name` in the folders of PATH.
std::optional<fs::path> find_on_path(std::string_view name);

// The stage player: `chosen` when given (unchanged); else the first existing
// regular file of: QVX_PLAYER; "cindrel" beside the editor's program file;
// "cindrel/cindrel" and "Programs/cindrel/cindrel" under $XDG_DATA_HOME
// (default ~/.local/share); /opt/cindrel/cindrel; "cindrel" on PATH.
// Nothing when the program's own folder cannot be determined (after
// QVX_PLAYER) or nothing is found.
std::optional<fs::path> find_stage_player(const std::optional<fs::path>& chosen = std::nullopt);

// Starts argv[0] (searched on PATH when it has no "/") with `argv`, the
// editor's environment and working folder, detached. Returns once the program
// has been executed; throws Error with the system's message when it could not
// be (not found, not executable, no process).
void start_detached(const std::vector<std::string>& argv);

// The player's command line: "--content", the content folder, "--kiosk".
std::vector<std::string> stage_player_argv(const fs::path& program, const fs::path& content);
// Starts the player on a content folder (start_detached).
void start_stage_player(const fs::path& program, const fs::path& content);

}  // namespace tavik::playback
