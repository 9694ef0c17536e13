#pragma once
// Publish preparation shared by the editor and qvx: which publish profile a
// build uses, creating the automatic try-run profile when a project has none.
#include <optional>
#include <string>

namespace tavik::store {
class Pool;
struct Canvas;
struct PublishProfile;
}  // namespace tavik::store

namespace tavik::publish_cmd {

inline constexpr const char* kAutoProfileId = "__auto_try";
inline constexpr const char* kAutoProfileName = "自动试跑";

// The profile named by `profile_id` (trimmed; blank means none), else the
// project's first profile by name, else the automatic try-run profile for
// `level`, created on the project's first device (a built-in template is
// stored first when the project has no device). Throws Error with the
// user's message.
store::PublishProfile ensure_profile(store::Pool& db, const store::Canvas& level,
                                     const std::optional<std::string>& profile_id);

}  // namespace tavik::publish_cmd
