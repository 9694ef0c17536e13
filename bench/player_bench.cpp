// Real-clock play of 300 frames at 30 fps on a 64 × 64 venue, sending ArtDmx
// to a loopback socket: achieved frame rate, frame-to-frame jitter and
// packets per frame. The argument is extra work done by the host listener in
// every frame (ms), which the deadline pacing must absorb.
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/player/player.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace tavik;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSide = 64;
constexpr std::uint64_t kFrames = 300;
constexpr std::uint32_t kFps = 30;

// Its work runs inside the frame event, so it takes time from the thread that delivers the event.
// The vector has no lock; the benchmark reads it only after play has ended.
class Timestamps : public player::PlayerListener {
public:
  // Room for 300 stamps up front keeps reallocation out of the measured gaps.
  explicit Timestamps(int work_ms) : work_ms_(work_ms) { times.reserve(kFrames); }
  void on_event(player::PlayerEvent ev) override {
    if (!std::holds_alternative<player::event::Frame>(ev)) return;
    // Stamped before the extra work, so the time marks the frame's arrival and not the end of the
    // work.
    times.push_back(Clock::now());
    if (work_ms_ > 0) {
      const auto until = Clock::now() + std::chrono::milliseconds(work_ms_);
      // Spins instead of sleeping, so the calling thread stays busy for the full work_ms: 20 ms of
      // a 33.3 ms frame leaves about 13.3 ms.
      while (Clock::now() < until) {
      }
    }
  }
  std::vector<Clock::time_point> times;

private:
  int work_ms_;
};

artifact::Artifact venue_artifact() {
  artifact::Artifact a;
  a.version = "bench";
  a.width = a.height = kSide;
  artifact::ArtifactLevel level;
  level.id = "bench";
  level.name = "bench";
  for (int f = 0; f < 30; ++f) {
    std::vector<std::uint8_t> px(std::size_t(kSide) * kSide * 3);
    // The cast wraps modulo 256: i = 20, f = 1 gives 267, stored as 11. Each next frame shifts
    // every byte by 7, so no two of the 30 frames are equal.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 13 + f * 7);
    level.frames.push_back(std::move(px));
  }
  a.levels.push_back(std::move(level));
  return a;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank, counted from 0: 299 gaps at p = 0.50 give ceil(149.5) - 1 = 149. v must not be
  // empty and p must be above 0.
  const auto i = static_cast<std::size_t>(std::ceil(p * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

void BM_PlayerRealClock(benchmark::State& state) {
  const int work_ms = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto rx = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
    // The time-out lets the receiver look at done again when no packet comes; without it the join
    // below could wait for ever.
    rx.set_recv_timeout(std::chrono::milliseconds(300));
    const auto port = rx.local_address().port();
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
      std::vector<std::uint8_t> buf(1024);
      while (!done.load()) {
        std::size_t got = 0;
        udp::Address from;
        if (rx.recv_from(buf.data(), buf.size(), got, from) == udp::RecvStatus::Ok) received.fetch_add(1);
      }
    });

    player::PlayerConfig cfg;
    cfg.send_address = "127.0.0.1";
    cfg.send_port = port;
    cfg.injected_input = true;
    cfg.audio_on = false;
    cfg.fps = kFps;
    cfg.frame_cap = kFrames;
    cfg.venue_grid = std::make_pair(kSide, kSide);
    player::PlayerCore core(cfg);
    auto stamps = std::make_shared<Timestamps>(work_ms);
    player::set_listener(core, stamps);
    auto info = player::load_package(core, venue_artifact());
    core.start();
    while (player::is_playing(core)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Longer than the 300 ms receive time-out, so packets still queued when play ends are counted
    // before done stops the receiver.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    done = true;
    receiver.join();

    const auto& t = stamps->times;
    std::vector<double> jitter;
    for (std::size_t i = 1; i < t.size(); ++i) {
      const double ms = std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count();
      jitter.push_back(std::abs(ms - 1000.0 / kFps));
    }
    const double span = std::chrono::duration<double>(t.back() - t.front()).count();
    // 300 stamps bound 299 gaps, hence the minus one: 299 gaps over 9.967 s give 30.0 fps.
    state.counters["fps"] = (t.size() - 1) / span;
    state.counters["jitter_p50_ms"] = percentile(jitter, 0.50);
    state.counters["jitter_p99_ms"] = percentile(jitter, 0.99);
    state.counters["jitter_max_ms"] = *std::max_element(jitter.begin(), jitter.end());
    state.counters["universes"] = static_cast<double>(info.light_universes.size());
    state.counters["packets_per_frame"] = static_cast<double>(received.load()) / t.size();
  }
}
BENCHMARK(BM_PlayerRealClock)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
