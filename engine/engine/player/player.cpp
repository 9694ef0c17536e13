// The player kernel: construction, level lookup, entry level, freeze frame,
// status setters, joining, stopping and discarding the frame thread.
#include "engine/engine/player/player.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/player/content.hpp"
#include "engine/engine/player/status.hpp"
#include "engine/engine/player/thread.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <thread>

namespace tavik::player {

namespace {

// Indexed by the enumerator's numeric value, so the order must match PlayerState; the stage names
// below depend on PlayerStage in the same way.
constexpr std::string_view kStateNames[] = {"idle", "ready", "running", "finished", "failed"};
constexpr std::string_view kStageNames[] = {"idle",   "stop-check",     "snapshot", "judge",    "audio",
                                            "render", "emit(宿主回调)", "bake",     "udp-send", "sleep"};

constexpr std::string_view kBadAddress = "不是“IP 地址:端口”形式的地址";

}  // namespace

void core_line(std::string_view text) { log::info("core", text); }

// A value beyond the table, possible through a cast, yields the first name instead of reading out
// of bounds.
std::string_view state_name(PlayerState s) {
  auto i = static_cast<std::size_t>(s);
  return i < std::size(kStateNames) ? kStateNames[i] : kStateNames[0];
}

std::string_view stage_name(PlayerStage s) {
  auto i = static_cast<std::size_t>(s);
  return i < std::size(kStageNames) ? kStageNames[i] : kStageNames[0];
}

// ---------------------------------------------------------------------------
// Construction and discarding

PlayerCore::PlayerCore(PlayerConfig config) : config_(std::move(config)) {
  // Address checks are skipped only when both flags are set. With injected input alone the send
  // address is still checked but the listen address is not; with no_lights alone both are.
  const bool simulation = config_.no_lights && config_.injected_input;
  if (!simulation) {
    if (config_.send_port == 0) throw Error("发色端口必须 > 0");
    if (!udp::parse_address(fmt::format("{}:{}", config_.send_address, config_.send_port)))
      throw Error(fmt::format("发色目标地址非法（{}:{}）: {}", config_.send_address, config_.send_port, kBadAddress));
    if (!config_.injected_input &&
        !udp::parse_address(fmt::format("{}:{}", config_.listen_address, config_.listen_port)))
      throw Error(
          fmt::format("收踩监听地址非法（{}:{}）: {}", config_.listen_address, config_.listen_port, kBadAddress));
  }
  if (config_.site_assembly && config_.venue_grid) {
    auto wiring = check_site(*config_.site_assembly, config_.venue_grid->first, config_.venue_grid->second);
    core_line(fmt::format("现场装配预检通过：{} 段 / {} 个 universe", wiring.ranges.size(), wiring.targets.size()));
  }
  status_ = std::make_shared<PlayerStatus>();
  if (config_.venue_grid) {
    status_->grid_width.store(config_.venue_grid->first, std::memory_order_relaxed);
    status_->grid_height.store(config_.venue_grid->second, std::memory_order_relaxed);
  }
  // Stays null without injected input, so users of injection() must test it first.
  if (config_.injected_input) injection_ = std::make_shared<InjectedInput>();
}

// Polls every 5 ms for at most 500 ms, so discarding the kernel cannot hang on a stuck frame. The
// join happens only once the thread reports it has finished.
PlayerCore::~PlayerCore() {
  if (!frame_thread_) return;
  status_->stop_requested.store(1, std::memory_order_relaxed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!frame_thread_->finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (frame_thread_->finished()) {
    frame_thread_->thread.join();
  } else {
    // Still running: it ends on its own at its next stop check; the reaper
    // keeps it so that no other play drives the tiles before it has ended.
    adopt_unfinished(std::move(frame_thread_));
  }
}

void set_listener(PlayerCore& core, std::shared_ptr<PlayerListener> listener) {
  core.listener_ = std::move(listener);
}

// ---------------------------------------------------------------------------
// Levels

std::optional<std::size_t> find_level(const std::vector<artifact::ArtifactLevel>& levels, std::string_view key) {
  // An empty key must stop here: an empty string is found inside every name, so the partial match
  // below would pick the first level.
  key = text::trim(key);
  if (key.empty()) return std::nullopt;
  // Exact matches are tried across all levels before numbers, so a level named "2" in first place
  // wins over the second level for key "2".
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (levels[i].id == key || levels[i].name == key) return i;

  bool any_digit = false, overflow = false;
  std::uint64_t n = 0;
  // Digits are gathered from anywhere in the key and other bytes, including those of multi-byte
  // characters, are skipped: "第3关" gives 3, hence index 2.
  for (char c : key) {
    if (c < '0' || c > '9') continue;
    any_digit = true;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, a next digit of 5 just fits the 64-bit maximum, while 6 sets overflow.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  // Numbers count from 1, indices from 0. Zero, a number past the last level or an overflow falls
  // through to the name search.
  if (any_digit && !overflow && n >= 1 && n <= levels.size()) return static_cast<std::size_t>(n - 1);

  // Matches in either direction, a key inside a name or a name inside a key; the first level in
  // list order wins.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string& name = levels[i].name;
    if (name.find(key) != std::string::npos || key.find(name) != std::string_view::npos) return i;
  }
  return std::nullopt;
}

void set_current_level(PlayerStatus& status, std::uint64_t index, const std::string& name) {
  status.current_level.store(index, std::memory_order_relaxed);
  std::lock_guard lk(status.level_name_mu);
  status.level_name = name;
}

void set_status_message(PlayerStatus& status, std::string text) { status.set_error(std::move(text)); }

void set_entry_level(PlayerCore& core, std::string_view key) {
  if (!core.content_) throw Error("还没装包：先 load 再设入口关");
  // A count above one means something besides this kernel shares the content, which is about to be
  // changed in place.
  if (core.content_.use_count() > 1) throw Error("内核正被使用，无法切换入口关");
  auto& levels = core.content_->levels;
  auto found = find_level(levels, key);
  if (!found) {
    std::string names;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (i) names += " / ";
      names += levels[i].name;
    }
    throw Error(fmt::format("找不到关卡「{}」。可用的有：{}", key, names));
  }
  const std::size_t i = *found;
  // Both the content and the status are updated, so the reported current level agrees with the
  // chosen entry level.
  core.content_->entry_level = i;
  set_current_level(*core.status_, i, levels[i].name);
  core_line(fmt::format("入口关设为：{}（第 {} / {} 关）", levels[i].name, i + 1, levels.size()));
}

void freeze_frame(PlayerCore& core, std::uint64_t frame) {
  if (!core.content_) throw Error("还没装包：先 load 再定帧");
  if (core.content_.use_count() > 1) throw Error("内核正被使用，无法定帧");
  core.content_->freeze_frame = frame;
  core_line(fmt::format("定格：只发第 {} 帧（不推进、不判分推进）", frame));
}

// ---------------------------------------------------------------------------
// The frame thread

void join_frame_thread(PlayerCore& core) {
  // Returning while the thread still runs is what keeps this call from blocking in join().
  if (!core.frame_thread_ || !core.frame_thread_->finished()) return;
  // Moving the handle out empties the member, so the outcome is processed once and later calls
  // return at the top.
  auto handle = std::move(core.frame_thread_);
  handle->thread.join();
  if (handle->result->panicked.load(std::memory_order_acquire)) {
    core.status_->set_state(PlayerState::Failed);
    core.status_->set_error(std::string(kThreadPanicText));
  } else if (core.status_->get_state() == PlayerState::Running) {
    core.status_->set_state(PlayerState::Finished);
  }
}

bool is_playing(PlayerCore& core) {
  // Joining first matters: a thread that ended with the state still at Running would otherwise be
  // reported as playing.
  join_frame_thread(core);
  return core.status_->get_state() == PlayerState::Running;
}

void stop(PlayerCore& core, std::uint64_t timeout_ms) {
  if (!core.frame_thread_) return;
  auto handle = std::move(core.frame_thread_);
  core.status_->stop_requested.store(1, std::memory_order_relaxed);
  const auto started = std::chrono::steady_clock::now();
  while (!handle->finished()) {
    const auto waited = std::chrono::steady_clock::now() - started;
    // Checked after finished(), so a timeout of 0 still succeeds for a thread that has ended and
    // throws at once for one that has not.
    if (waited >= std::chrono::milliseconds(timeout_ms)) {
      // The handle goes back before the throw so that a later stop, or the destructor, can still
      // wait for the thread.
      core.frame_thread_ = std::move(handle);
      const PlayerSnapshot snap = snapshot(core);
      throw Error(fmt::format("停止超时（{}ms）：帧线程没退出，卡在「{}」阶段、第 {} 帧", timeout_ms,
                              stage_name(snap.stage), snap.frame));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  handle->thread.join();
  if (handle->result->panicked.load(std::memory_order_acquire)) throw Error(std::string(kThreadPanicText));
}

// ---------------------------------------------------------------------------
// Injected input

void InjectedInput::push(std::uint64_t at_ms, std::vector<InjectedCell> cells) {
  std::lock_guard lk(queue_mu_);
  queue_.emplace_back(at_ms, std::move(cells));
}

// Due batches are moved out under the queue lock and applied under the map lock; the two are never
// held together, so a push need not wait for the map update. Batches apply in push order, not by
// time: if one for 20 ms is pushed before one for 10 ms, release(30) applies the 10 ms batch last,
// and it wins on shared cells.
void InjectedInput::release(std::uint64_t t) {
  std::vector<std::vector<InjectedCell>> due;
  {
    std::lock_guard lk(queue_mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->first <= t) {
        due.push_back(std::move(it->second));
        // erase() returns the following element, so the iterator advances only in the other
        // branch.
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (due.empty()) return;
  std::lock_guard lk(map_mu_);
  for (const auto& batch : due) {
    // A released cell keeps its entry with the new value rather than being removed.
    for (const auto& c : batch) pressed_[{c.x, c.y}] = c.pressed;
    // Counts batches, not cells.
    applied_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Returns a copy, so the caller can read it without holding the lock.
PressedMap InjectedInput::pressed_snapshot() const {
  std::lock_guard lk(map_mu_);
  return pressed_;
}

std::size_t InjectedInput::queued() const {
  std::lock_guard lk(queue_mu_);
  return queue_.size();
}

// Takes the two locks one after the other, never nested, as release() does, so neither can
// deadlock the other.
void InjectedInput::clear() {
  {
    std::lock_guard lk(queue_mu_);
    queue_.clear();
  }
  {
    std::lock_guard lk(map_mu_);
    pressed_.clear();
  }
  applied_.store(0, std::memory_order_relaxed);
}

}  // namespace tavik::player
