#pragma once
// Play sessions: every live play, simulation and live simulation runs as one
// session on a watcher thread of its own. The session numbers itself, runs
// the play loop (venue, levels, artifact, kernel set-up and start, then
// observing the kernel every 200 ms) and, when it is still the newest
// session at its end, restores the screen pages, empties the kernel slot,
// sends "play-finished" and releases the kernel. A failure reaches the front
// end as "play-error"; a superseded session ends quietly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavik::playback {

struct SessionRequest {
  std::string profile_id;                    // empty for the live simulation
  std::optional<std::uint32_t> max_frames;   // absent or 0: no cap
  std::optional<std::string> version;        // absent: the newest
  std::optional<std::string> start_level;    // entry level and level selector
  std::optional<std::uint32_t> freeze;       // frame to freeze on
  bool simulate = false;
  bool turbo = false;                        // virtual clock (simulation only)
  std::optional<std::filesystem::path> live_artifact;
};

// The play loop of session `session`: returns an error text, or none when
// the play ended, was stopped or was superseded. The kernel stays in the
// slot afterwards.
std::optional<std::string> play_loop(const SessionRequest& request, std::uint64_t session);

// One whole session on the calling thread; an error text or none.
std::optional<std::string> run_play_session(const SessionRequest& request);

// The watcher: runs the session and sends "play-error" with its error text.
void play_watcher(SessionRequest request);

// Starts the watcher on a detached thread of its own and returns at once.
void start_session(SessionRequest request);

// Waits until no watcher thread is running; false when `timeout` passed first.
bool wait_sessions_idle(std::chrono::milliseconds timeout);

}  // namespace tavik::playback
