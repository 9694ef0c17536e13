#pragma once
// The screen pages an artifact carries, unpacked for the screen windows while
// it plays: every file checked against its recorded digest, the new folder
// swapped in whole, old copies pruned, and the screen-page scheme pointed at
// the result through the screen-root override.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine/artifact/artifact.hpp"

namespace tavik::playback {

// "vrk_play_screens" in this user's private temporary folder; throws Error
// when that folder is not ours (see sys::private_temp_dir).
std::filesystem::path screens_unpack_root();

// The folder name of a played version: the version, or "latest" without one,
// with each of / \ : * ? " < > | replaced by "_".
std::string version_label(const std::optional<std::string>& version);

// Unpacks the pages of `screens` under `root`/`label` and sets the override
// (then reloads the screen windows). Screen ids and file paths must be plain
// names inside the folder: a file whose path is not is skipped, a screen
// whose id is not is skipped; a file whose digest does not match stops the
// unpack before anything reaches the final folder. On failure the newest
// earlier folder is used when no override is set. Never throws; every
// outcome is logged.
void unpack_played_screens(const std::vector<artifact::ArtifactScreen>& screens, const std::string& label,
                           const std::filesystem::path& root = screens_unpack_root());

}  // namespace tavik::playback
