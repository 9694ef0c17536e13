#pragma once
// Publish preparation shared by the editor and qvx: which publish profile a
// build uses, creating the automatic try-run profile when a project has none
// and keeping it on a level of the project.
#include <optional>
#include <string>
#include <vector>

#include "engine/engine/store/store.hpp"

namespace tavik::publish_cmd {

inline constexpr const char* kAutoProfileId = "__auto_try";
inline constexpr const char* kAutoProfileName = "自动试跑";

// The profile named by `profile_id` (trimmed; blank means none), else the
// project's first profile by name, else the automatic try-run profile for
// `level`, created on the project's default device (the one it was created
// for) or else its first device (a built-in template is stored first when
// the project lacks it). An automatic profile whose level is gone is pointed
// at `level`, with a note line. Throws Error with the user's message.
store::PublishProfile ensure_profile(store::Pool& db, const store::Canvas& level,
                                     const std::optional<std::string>& profile_id);

// What ensure_profile would do, worked out without writing: the profile it
// returns, the device template it would store first, whether the profile is
// to be stored, and the note lines it prints.
struct ProfilePlan {
  store::PublishProfile profile;
  std::optional<store::Device> new_device;
  bool store_profile = false;
  std::vector<std::string> notes;
};
ProfilePlan plan_profile(store::Pool& db, const store::Canvas& level, const std::optional<std::string>& profile_id);
// Carries a plan out (device, profile, notes) and returns its profile.
store::PublishProfile apply_profile(store::Pool& db, const ProfilePlan& plan);

// The profile `ensure_profile` returns when that writes nothing; none when
// it would create the automatic profile or move it to another level. Throws
// Error for a named profile that does not exist.
std::optional<store::PublishProfile> ready_profile(store::Pool& db, const std::optional<std::string>& profile_id);

// Fails, before anything is written, when the project has no playable level
// with compiled frames: the message says to compile first.
void check_bakeable(store::Pool& db);

// Fails, before anything is written or baked, when the grid of `profile`'s
// level needs more standard universes than Art-Net carries: the message
// names the largest grid that fits (publish::check_grid_fits).
void check_profile_grid(store::Pool& db, const store::PublishProfile& profile);

}  // namespace tavik::publish_cmd
