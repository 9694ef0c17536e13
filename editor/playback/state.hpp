#pragma once
// Process-wide playback state shared by the playback host, the screen-page
// scheme and the screen commands: the session counter, the kernel slot, the
// screen state, the screen-root override and the log clock of playback lines.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace tavik::player {
class PlayerCore;
}

namespace tavik::playback {

// The screen state: one JSON object the screen pages show (scores, lives, ...);
// null until something is stored.
nlohmann::json screen_state();
void set_screen_state(const nlohmann::json& value);
// Applies `change` to the stored value under the state's lock and returns
// the value stored afterwards (what "screen-state" carries). Every
// read-modify-write of the state goes through here, so that the play host
// and the screen-state command never lose each other's members.
nlohmann::json update_screen_state(const std::function<void(nlohmann::json&)>& change);

// While an artifact with screen pages plays, the folder its pages were
// unpacked into; the screen-page scheme serves from it instead of the project.
std::optional<std::filesystem::path> screen_root_override();
void set_screen_root_override(std::optional<std::filesystem::path> root);
// Sets the override only when none is set; true when it was set.
bool set_screen_root_override_if_empty(const std::filesystem::path& root);
// Empties the override and returns what it held.
std::optional<std::filesystem::path> take_screen_root_override();

// The id of the newest play session; 0 before the first.
std::atomic<std::uint64_t>& play_session();

// The kernel of the running (or just ended) play, with the id of the session
// that put it there. Replacing or emptying the content releases the kernel:
// its frame thread is asked to stop and waited for up to 500 ms.
struct KernelSlot {
  std::mutex mu;
  std::uint64_t session = 0;
  std::unique_ptr<player::PlayerCore> kernel;  // null: empty
};
KernelSlot& kernel_slot();

// Milliseconds since the first call in this process (the first gives 0);
// the "+{}ms" stamp of playback log lines.
std::uint64_t elapsed_ms();

}  // namespace tavik::playback
