/*
 * Runs one serial device from a single thread. Each round handles the waiting commands, makes one
 * short read, sends an event for each input whose level changed and publishes a fresh snapshot.
 * The driver state needs no lock because only this thread uses it; the host sees it through
 * replies, events and the shared status. A Stop switches the recorded outputs off and ends the
 * loop.
 */
#include "hardware/drivers/io/driver.hpp"

#include "common/sys.hpp"
#include "hardware/drivers/io/serialctrl.hpp"

#include <thread>
#include <type_traits>

namespace tavik::driver {

std::uint64_t now_ms() { return lib::unix_now_ms(); }

// The state is touched only after the frame was built and written, so a refused or failed command
// leaves the records as they were.
IoResult<> set_output(SerialCtrlDriver& d, std::uint8_t module, std::uint8_t port, bool on, std::uint64_t ttl_ms) {
  auto frame = serialctrl::output_frame(module, port, on, ttl_ms, d.module_id);
  if (!frame) return frame.error();
  if (auto w = d.transport->write_all(frame.value()); !w) return w.error();
  const std::size_t slot = port - 1u;
  d.outputs[slot] = on;
  // The limit of 2^40 ms, about 35 years, keeps a huge ttl from overflowing the clock arithmetic.
  d.pulse_deadlines[slot] = (on && ttl_ms > 0)
                                ? std::optional(Clock::now() + std::chrono::milliseconds(
                                                                   std::min<std::uint64_t>(ttl_ms, 1ull << 40)))
                                : std::nullopt;
  d.last_error.reset();
  return {};
}

IoResult<> all_off(SerialCtrlDriver& d) {
  std::optional<IoError> last;
  for (std::uint8_t port = 1; port <= 32; ++port) {
    // An output whose time limit has passed is still recorded on, so it gets an off frame as well.
    if (!d.outputs[port - 1u]) continue;
    if (auto r = set_output(d, 1, port, false, 0); !r) last = r.error();
  }
  if (last) return *last;
  return {};
}

runtime::IoStatus snapshot(const SerialCtrlDriver& d) {
  runtime::IoStatus s;
  const auto now = Clock::now();
  s.inputs = d.inputs;
  // An expired deadline only hides the output in the snapshot: with a ttl of 500 it shows on for
  // 500 ms, then off, while the driver's record stays on.
  for (std::size_t i = 0; i < 32; ++i)
    s.outputs[i] = d.outputs[i] && (!d.pulse_deadlines[i] || now < *d.pulse_deadlines[i]);
  s.last_error = d.last_error;
  if (d.module_id == 0)
    s.state = runtime::IoState::Offline;
  else if (d.last_error)
    s.state = runtime::IoState::Degraded;
  else
    s.state = runtime::IoState::Online;
  s.module_id = d.module_id;
  s.last_event_ms = d.last_event_ms;
  return s;
}

std::vector<InputReading> drain_inputs(SerialCtrlDriver& d, std::span<const std::uint8_t> received) {
  std::vector<InputReading> out(d.pending.begin(), d.pending.end());
  d.pending.clear();
  for (const auto& frame : serialctrl::parse_frames(d.frame_buffer, received)) {
    const auto* in = std::get_if<serialctrl::InputFrame>(&frame);
    if (!in || in->module != d.module_id) continue;
    // The module number is set to 1 whatever id the device has, so a device with id 5 still
    // reports "1.in3".
    out.push_back(InputReading{now_ms(), 1, in->port, in->active});
  }
  return out;
}

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string input_key(std::uint8_t module, std::uint8_t port) {
  return std::to_string(module) + ".in" + std::to_string(port);
}

}  // namespace

void run(DriverContext ctx) {
  SerialCtrlDriver& d = ctx.driver;
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    // 1. Commands first, back to back, without reading in between.
    bool stop = false;
    while (auto cmd = ctx.commands.try_recv()) {
      std::visit(Overload{
                     [&](runtime::SetCommand& c) {
                       c.reply.send(set_output(d, c.module, c.port, c.on, c.ttl_ms));
                     },
                     [&](runtime::AllOffCommand& c) { c.reply.send(all_off(d)); },
                     [&](runtime::StopCommand&) { stop = true; },
                 },
                 *cmd);
      // Commands queued behind the Stop are not run, and their callers get no reply.
      if (stop) break;
    }
    if (stop) {
      (void)all_off(d);
      d.transport->clear_buffers();
      return;
    }

    // 2. One short read.
    buf.fill(0);
    std::vector<InputReading> readings;
    auto n = d.transport->read_timeout(buf.data(), buf.size(), 5);
    if (!n) {
      d.last_error = n.error().display();
    } else if (n.value() > 0) {
      d.last_error.reset();
      readings = drain_inputs(d, std::span(buf.data(), n.value()));
    } else {
      // Even a silent port drains the readings kept from opening.
      readings = drain_inputs(d, {});
    }

    // 3, 4. Changes only, each sent as an input event.
    for (const auto& r : readings) {
      const std::size_t slot = r.port == 0 ? 0 : r.port - 1u;
      // Inputs start as inactive, so a first inactive report sends nothing, and neither does a
      // repeated level.
      if (slot > 31 || d.inputs[slot] == r.level) continue;
      d.inputs[slot] = r.level;
      d.last_event_ms = r.t_ms;
      ctx.events.send(runtime::IoInputEvent{ctx.device_id, ctx.fingerprint, input_key(r.module, r.port), r.t_ms,
                                            r.level});
    }

    // 5. Publish the status.
    {
      // Built before locking, so the host is held up only for the move.
      auto s = snapshot(d);
      std::lock_guard lk(ctx.status->m);
      ctx.status->status = std::move(s);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tavik::driver
