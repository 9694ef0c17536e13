/*
 * Turns each report of the player into JSON events for the front end. on_event picks a handler by
 * the type of the report; an end or an error is only logged. Frame reports pass two separate time
 * limits, one for the preview pixels and one for the frame numbers. Step and level reports first
 * send their own event, then change the shared screen state through update_screen_state and send
 * the state it returns. A listener copies its clock when it is constructed, so set_listener_clock
 * must be called before that.
 */
#include "editor/playback/listener.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "common/log.hpp"
#include "editor/events/sink.hpp"
#include "editor/playback/state.hpp"

namespace tavik::playback {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A local static is created on first use, so callers do not depend on the order in which globals
// are initialised.
std::mutex& clock_mu() {
  static std::mutex m;
  return m;
}
// The returned reference may be used only while clock_mu is held.
Clock& clock_slot() {
  static Clock c;
  return c;
}

// Returns a copy, so a listener calls its clock without this lock and keeps it when the slot
// changes later.
Clock current_clock() {
  std::lock_guard lk(clock_mu());
  if (clock_slot()) return clock_slot();
  return [] { return std::chrono::steady_clock::now(); };
}

// A stored value as the object a step or level change builds on: nothing
// stored or null gives `fallback`; any other value that is not an object is
// replaced, since keys cannot be set on it.
json base_object(const json& stored, json fallback) {
  if (stored.is_object()) return stored;
  return fallback;
}

json hit_json(const player::HitCell& h) {
  json j;
  j["x"] = h.x;
  j["y"] = h.y;
  j["slot"] = h.slot;
  j["part"] = h.part;
  j["partCount"] = h.part_count;
  j["cap"] = h.cap ? json(*h.cap) : json(nullptr);
  j["score"] = h.score;
  j["delta"] = h.delta;
  j["vanish"] = h.vanish;
  return j;
}

}  // namespace

Clock set_listener_clock(Clock clock) {
  std::lock_guard lk(clock_mu());
  // The swap leaves the previous clock in the parameter, which is then returned.
  std::swap(clock_slot(), clock);
  return clock;
}

// The step time lives in a shared cell, so a holder of last_step_cell can still read it after the
// listener is gone.
EventListener::EventListener()
    : clock_(current_clock()), last_step_ms_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void EventListener::on_event(player::PlayerEvent event) {
  std::visit(
      [this](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, player::event::Frame>) {
          on_frame(e);
        } else if constexpr (std::is_same_v<T, player::event::Step>) {
          on_step(e);
        } else if constexpr (std::is_same_v<T, player::event::LevelChange>) {
          on_level(e);
        } else if constexpr (std::is_same_v<T, player::event::Screen>) {
          on_screen(e);
        } else if constexpr (std::is_same_v<T, player::event::Finished>) {
          log::info("play", fmt::format("内核结束：{} 帧 / {} 分", e.frames, e.score));
        } else {
          // Every alternative not named above ends here and must have a message member, or the
          // visitor does not compile.
          log::info("play", fmt::format("内核报错：{}", e.message));
        }
      },
      event);
}

void EventListener::on_frame(const player::event::Frame& e) {
  // Three bytes make one cell; an incomplete cell at the end is dropped.
  const std::size_t cells = e.pixels.size() / 3;
  const auto interval = cells < 257 ? 33ms : 100ms;
  bool send_preview = false;
  {
    std::lock_guard lk(preview_mu_);
    const auto now = clock_();
    // The interval counts from the last frame sent: with 33 ms and a frame every 20 ms, previews
    // go out at 0, 40 and 80 ms.
    if (!last_preview_ || now - *last_preview_ >= interval) {
      last_preview_ = now;
      send_preview = true;
    }
  }
  // Sent after the lock is released, so preview_mu_ is not held while a sink runs.
  if (send_preview) {
    json px = json::array();
    for (std::size_t i = 0; i < cells; ++i)
      px.push_back(json::array({e.pixels[i * 3], e.pixels[i * 3 + 1], e.pixels[i * 3 + 2]}));
    events::emit("preview-frame", px);
  }
  {
    std::lock_guard lk(screen_frame_mu_);
    const auto now = clock_();
    // This limit is 100 ms for any grid size. The return ends the whole handler, so the preview
    // has to be dealt with before it.
    if (last_screen_frame_ && now - *last_screen_frame_ < 100ms) return;
    last_screen_frame_ = now;
  }
  events::emit("screen-frame", json{{"frame", e.frame}, {"levelFrame", e.level_frame}});
}

void EventListener::on_step(const player::event::Step& e) {
  last_step_ms_->store(elapsed_ms(), std::memory_order_relaxed);
  json hits = json::array();
  for (const auto& h : e.hits) hits.push_back(hit_json(h));
  events::emit("step-event", json::array({e.frame, e.delta, e.vanished, e.lives, e.max_lives, std::move(hits)}));
  const json state = update_screen_state([&](json& stored) {
    json obj = base_object(stored, json{{"playing", true}});
    // The conditional makes a copy that the reference keeps alive, so the write to obj["score"]
    // below does not change it.
    const json& score = obj.contains("score") ? obj["score"] : json();
    // A missing or non-integer score counts as 0: a stored 10 with delta 5 gives 15, a stored text
    // gives 5.
    const std::int64_t before = score.is_number_integer() ? score.get<std::int64_t>() : 0;
    obj["score"] = before + e.delta;
    obj["delta"] = e.delta;
    obj["playing"] = true;
    obj["lives"] = e.lives;
    obj["maxLives"] = e.max_lives;
    stored = std::move(obj);
  });
  events::emit("screen-state", state);
}

void EventListener::on_level(const player::event::LevelChange& e) {
  events::emit("level-change", json::array({e.level_index, e.level_name, e.score, e.lives, e.max_lives}));
  const json state = update_screen_state([&](json& stored) {
    json obj = base_object(stored, json::object());
    obj["level"] = e.level_name;
    // The report carries the total, which replaces the stored score instead of being added to it.
    obj["score"] = e.score;
    obj["lives"] = e.lives;
    obj["maxLives"] = e.max_lives;
    obj["playing"] = true;
    stored = std::move(obj);
  });
  events::emit("screen-state", state);
}

void EventListener::on_screen(const player::event::Screen& e) {
  events::emit("screen-event", json{{"key", e.key},
                                    {"level", e.level_index},
                                    {"score", e.score},
                                    {"text", e.text ? json(*e.text) : json(nullptr)}});
  log::info("play", fmt::format("屏幕事件 {}{}", e.key, e.text ? fmt::format(" · {}", *e.text) : std::string()));
}

}  // namespace tavik::playback
