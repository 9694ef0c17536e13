// Live play, tile probes and simulation play: the bodies read their
// arguments and hand over to the playback host (editor/playback).
#include <nlohmann/json.hpp>

#include <tuple>

#include "editor/commands/handlers.hpp"
#include "editor/playback/control.hpp"
#include "editor/playback/live_sim.hpp"
#include "editor/playback/probe.hpp"
#include "editor/playback/session.hpp"
#include "editor/playback/status.hpp"

namespace tavik::commands::handlers {

namespace {

// The callers read their own id before calling this, so a missing id is reported ahead of a bad
// tile list.
playback::ProbeRequest probe_args(Args& args) {
  playback::ProbeRequest req;
  req.tiles = args.get<std::vector<std::uint32_t>>("tiles");
  // Cells are (x, y) pairs that take the place of `tiles` when given: on a 7x7 grid, tiles [5]
  // with cells [[1, 0]] lights tile 1, and [[2, 1]] lights 1*7+2 = 9. `tiles` must still be
  // present, if only as an empty array.
  req.cells = args.get<std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>>>("cells");
  req.hold_ms = args.get<std::optional<std::uint64_t>>("holdMs");
  return req;
}

}  // namespace

// The null reply only means the session was handed over: an unknown profile or version arrives
// later as a "play-error" event.
Reply play(Args& args) {
  playback::SessionRequest req;
  req.profile_id = args.get<std::string>("profileId");
  req.max_frames = args.get<std::optional<std::uint32_t>>("frames");
  req.version = args.get<std::optional<std::string>>("version");
  req.start_level = args.get<std::optional<std::string>>("startLevel");
  req.freeze = args.get<std::optional<std::uint32_t>>("freeze");
  // Stays last, so a bad argument is answered before a session starts.
  playback::start_session(std::move(req));
  return Reply::null();
}

Reply play_stop(Args&) { return Reply::string(playback::stop_play()); }

Reply play_status(Args&) { return Reply::value(playback::player_status_json()); }

Reply probe_tiles(Args& args) {
  auto profile_id = args.get<std::string>("profileId");
  const playback::ProbeRequest req = probe_args(args);
  playback::probe_profile_tiles(profile_id, req);
  return Reply::null();
}

Reply probe_device_tiles(Args& args) {
  auto device_id = args.get<std::string>("deviceId");
  const playback::ProbeRequest req = probe_args(args);
  playback::probe_device_tiles(device_id, req);
  return Reply::null();
}

Reply sim_play(Args& args) {
  playback::SessionRequest req;
  req.profile_id = args.get<std::string>("profileId");
  req.max_frames = args.get<std::optional<std::uint32_t>>("frames");
  req.version = args.get<std::optional<std::string>>("version");
  req.start_level = args.get<std::optional<std::string>>("startLevel");
  req.turbo = args.get<std::optional<bool>>("turbo").value_or(false);
  // Makes the input source "injected" instead of "udp"; sim_step is refused without it.
  req.simulate = true;
  playback::start_session(std::move(req));
  return Reply::null();
}

// Takes no profile, since it bakes the project's current content; having no playable level fails
// this call itself, not a later event.
Reply sim_play_live(Args& args) {
  auto frames = args.get<std::optional<std::uint32_t>>("frames");
  auto start_level = args.get<std::optional<std::string>>("startLevel");
  const bool turbo = args.get<std::optional<bool>>("turbo").value_or(false);
  return Reply::value(playback::start_live_simulation(frames, std::move(start_level), turbo));
}

Reply sim_step(Args& args) {
  // Each entry needs exactly x, y and a real boolean: [0, 0], [0, 0, 1] and [-1, 0, true] are all
  // refused before anything is injected.
  const auto cells = args.get<std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>>>("cells");
  std::vector<playback::InjectedStep> steps;
  steps.reserve(cells.size());
  for (const auto& [x, y, pressed] : cells) steps.push_back(playback::InjectedStep{x, y, pressed});
  // Fails when no simulation is running; during one, an empty list is accepted.
  playback::inject_steps(steps);
  return Reply::null();
}

Reply sim_play_status(Args&) { return Reply::value(playback::player_status_json()); }

}  // namespace tavik::commands::handlers
