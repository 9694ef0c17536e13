#pragma once
// Playing a project on its venue: the project is baked with a publish
// profile, assembled into an artifact and played by the player core with the
// real clock, sending Art-Net to the profile's light target and listening for
// step packets on its return port.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine/player/player.hpp"

namespace tavik::run_cmd {

struct RunOptions {
  // Stop after this many frames; none: play until the content ends.
  std::optional<std::uint64_t> frames;
  // The level to start at (name or id); none: the artifact's entry level.
  std::optional<std::string> level;
  // The publish profile (id); none: the first profile, else the automatic
  // try-run profile.
  std::optional<std::string> profile;
  // "IP" or "IP:PORT": send the light frames there instead of the profile's
  // targets (the profile's port when none is given); step packets are then
  // accepted from that host.
  std::optional<std::string> to;
  // Receives the notes printed before play (an address off this machine
  // that frames will go to).
  std::function<void(const std::string&)> note;
};

struct RunOutcome {
  std::string profile_id;
  std::uint64_t frames = 0;  // frames played
  std::int32_t score = 0;
};

// Receives every event of the player, on the frame thread.
using EventSink = std::function<void(const player::PlayerEvent&)>;

// Plays the project in `folder`: opens its database, picks the profile
// (`publish_cmd::ensure_profile`, for `level` or the first level that is not
// a transition), bakes the levels, assembles the profile's artifact and plays
// it until the frame limit or the end of the content. Throws Error with the
// user's message (also when play fails).
RunOutcome run_project(const std::filesystem::path& folder, const RunOptions& options, const EventSink& on_event);

// The host and port of a --to text ("IP" or "IP:PORT"; an IPv6 address
// with a port is written "[IP]:PORT"); the port is `default_port` when none
// is given. Throws Error with the user's message.
std::pair<std::string, std::uint16_t> parse_to(const std::string& text, std::uint16_t default_port);

// Whether an IP address text names this machine: a loopback address or one
// of its interfaces' addresses.
bool is_this_machine(const std::string& ip);

// The line printed before frames go to `host`, an address off this machine:
// where they go, where the address came from (`--to` when `from_to`, else
// the device `device_name` of the profile `profile_id`) and how to keep a
// try run on this machine.
std::string off_machine_note(const std::string& host, bool from_to, const std::string& device_name,
                             const std::string& profile_id);

// The console line of an event; none for frames.
std::optional<std::string> event_line(const player::PlayerEvent& event);

}  // namespace tavik::run_cmd
