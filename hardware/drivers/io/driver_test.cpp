/*
 * Runs the serial driver against an in-memory line, first by direct calls on a driver value, then
 * with run() on a worker thread. Test and fake transport share one FakeLine: the test queues read
 * outcomes and inspects the recorded writes, while the transport takes the former and appends the
 * latter. The threaded tests go through Running, which wires up the same mailbox, event channel
 * and shared status that a real device gets. There the driver publishes from its own thread, so
 * status is polled with eventually() instead of being read once.
 */
#include "hardware/drivers/io/driver.hpp"
#include "hardware/drivers/io/serialctrl.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace tavik::driver {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A transport whose reads and writes the test controls.
struct FakeLine {
  // Guards the members below. Tests touch failing_writes and clears directly, which works because
  // no driver thread is using the line at those points.
  std::mutex m;
  std::condition_variable cv;
  std::deque<IoResult<Bytes>> incoming;  // each entry is one read's outcome
  std::vector<Bytes> writes;             // every write attempted
  std::set<std::size_t> failing_writes;  // attempt numbers (0-based) that fail
  int clears = 0;

  // One push is the outcome of one read, so frames that must arrive together go into a single
  // push.
  void push(Bytes b) {
    std::lock_guard lk(m);
    incoming.emplace_back(std::move(b));
    cv.notify_all();
  }
  void push_error(const char* text) {
    std::lock_guard lk(m);
    incoming.emplace_back(IoError(io::IoErrorKind::ReadWrite, text));
    cv.notify_all();
  }
  std::vector<Bytes> written() {
    std::lock_guard lk(m);
    return writes;
  }
};

class FakeTransport : public SerialTransport {
public:
  explicit FakeTransport(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}
  IoResult<> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lk(line_->m);
    // The attempt number is the count of writes before this one. A failing attempt is recorded as
    // well, so later numbers keep advancing.
    const std::size_t n = line_->writes.size();
    line_->writes.emplace_back(bytes.begin(), bytes.end());
    if (line_->failing_writes.count(n)) return IoError(io::IoErrorKind::ReadWrite, "Input/output error");
    return {};
  }
  // Waits for a queued outcome for at least 1 ms. Zero bytes means the time ran out, the same
  // convention as SerialPort.
  IoResult<std::size_t> read_timeout(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms) override {
    std::unique_lock lk(line_->m);
    line_->cv.wait_for(lk, std::chrono::milliseconds(std::max<std::uint32_t>(timeout_ms, 1)),
                       [&] { return !line_->incoming.empty(); });
    if (line_->incoming.empty()) return std::size_t{0};
    // Moved out before the pop, which destroys the front element. An error is consumed the same
    // way, so it fails one read and the next one waits again.
    auto r = std::move(line_->incoming.front());
    line_->incoming.pop_front();
    if (!r) return r.error();
    const Bytes& b = r.value();
    // The entry is already off the queue, so bytes beyond the caller's capacity are lost; keep a
    // pushed burst smaller than the reader's buffer.
    const std::size_t n = std::min(capacity, b.size());
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    return n;
  }
  void clear_buffers() override {
    std::lock_guard lk(line_->m);
    ++line_->clears;
  }

private:
  std::shared_ptr<FakeLine> line_;
};

// Builds an input report as the module would send it; level byte 0x00 means active. For port 3
// active on module 1 the first seven bytes add up to 715, so the checksum is 715 - 512 = 203
// (0xCB).
Bytes report(std::uint8_t port, bool active, std::uint8_t module = 1) {
  Bytes f{0xFF, 0xFA, 0x08, module, 0xC6, port, static_cast<std::uint8_t>(active ? 0x00 : 0x01), 0};
  f[7] = serialctrl::checksum(std::span(f.data(), 7));
  return f;
}

// Expected command bytes, taken from the real encoder with module 1 and module ID 1. The port must
// be 1 to 32, because value() is called without a check.
Bytes frame(std::uint8_t port, bool on, std::uint64_t ttl) {
  auto f = serialctrl::output_frame(1, port, on, ttl, 1).value();
  return Bytes(f.begin(), f.end());
}

// The module ID is set by hand, so no ID query appears among the writes. Passing 0 gives a driver
// without an ID.
SerialCtrlDriver make_driver(std::shared_ptr<FakeLine> line, std::uint8_t module_id = 1) {
  SerialCtrlDriver d;
  d.module_id = module_id;
  d.transport = std::make_unique<FakeTransport>(std::move(line));
  return d;
}

TEST(SerialDriver, DrainInputsHandsOutPendingFirstAndFiltersByModule) {
  auto line = std::make_shared<FakeLine>();
  auto d = make_driver(line, 1);
  d.pending.push_back(InputReading{42, 1, 7, true});  // queued at open, module not compared
  Bytes rx = report(3, true, 2);                      // another module: ignored
  for (auto b : Bytes{0xFF, 0xFA, 0x06, 0x09, 0x00, 0x00}) rx.push_back(b);  // module-ID reply: ignored
  for (auto b : report(4, false, 1)) rx.push_back(b);
  auto got = drain_inputs(d, rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (InputReading{42, 1, 7, true}));
  EXPECT_EQ(got[1].port, 4);
  EXPECT_FALSE(got[1].level);
  EXPECT_GT(got[1].t_ms, 0u);
  EXPECT_TRUE(d.pending.empty());
  // The 0x09 carried by the module-ID reply does not replace the ID the driver already has.
  EXPECT_EQ(d.module_id, 1);
}

TEST(SerialDriver, SetOutputRecordsOnlyWhatWasWritten) {
  auto line = std::make_shared<FakeLine>();
  auto d = make_driver(line);
  ASSERT_TRUE(set_output(d, 1, 3, true, 0).ok());
  EXPECT_TRUE(d.outputs[2]);
  EXPECT_FALSE(d.pulse_deadlines[2]);
  ASSERT_TRUE(set_output(d, 1, 3, false, 500).ok());
  EXPECT_FALSE(d.outputs[2]);
  // An off command with a time records no pulse deadline, although its frame still carries the
  // time code.
  EXPECT_FALSE(d.pulse_deadlines[2]);
  EXPECT_EQ(line->written().back(), frame(3, false, 500));
  // Byte 8 is the time code: 500 ms lies in 101..1000 and gives 0x01.
  EXPECT_EQ(line->written().back()[8], 0x01);

  // A refused request sends nothing and changes nothing.
  auto r = set_output(d, 2, 3, true, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "未知通道：串口设备模块号恒为 1，收到 2");
  // Two writes so far, so the next attempt is number 2, the one made to fail below.
  EXPECT_EQ(line->written().size(), 2u);

  // A failed write changes nothing either, and keeps the last error as it was.
  line->failing_writes.insert(2);
  d.last_error = "读写失败：earlier";
  r = set_output(d, 1, 5, true, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "读写失败：Input/output error");
  EXPECT_FALSE(d.outputs[4]);
  EXPECT_EQ(d.last_error, "读写失败：earlier");
  // A good write clears it.
  ASSERT_TRUE(set_output(d, 1, 5, true, 0).ok());
  EXPECT_FALSE(d.last_error);
}

TEST(SerialDriver, AllOffTriesEveryOutputAndKeepsAFailedOneOn) {
  auto line = std::make_shared<FakeLine>();
  auto d = make_driver(line);
  // Switched on out of order, so that the ascending order of the off frames below is visible.
  // These take attempts 0 to 2, and the off commands 3 to 5.
  for (std::uint8_t p : {9, 2, 5}) ASSERT_TRUE(set_output(d, 1, p, true, 0).ok());
  line->failing_writes.insert(4);  // the second off command (port 5)
  auto r = all_off(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "读写失败：Input/output error");
  auto w = line->written();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[3], frame(2, false, 0));
  EXPECT_EQ(w[4], frame(5, false, 0));
  EXPECT_EQ(w[5], frame(9, false, 0));
  auto s = snapshot(d);
  EXPECT_FALSE(s.outputs[1]);
  EXPECT_TRUE(s.outputs[4]);  // the module still holds it
  EXPECT_FALSE(s.outputs[8]);
  // Nothing on: nothing written.
  line->failing_writes.clear();
  ASSERT_TRUE(all_off(d).ok());
  ASSERT_TRUE(all_off(d).ok());
  // Six writes before, plus one retry for port 5, which was still held on. The second call finds
  // no output on and adds nothing.
  EXPECT_EQ(line->written().size(), 7u);
}

TEST(SerialDriver, SnapshotStatesAndPulses) {
  auto line = std::make_shared<FakeLine>();
  auto d = make_driver(line, 0);
  // Module ID 0 reads as Offline. With an ID, a stored last error makes the difference between
  // Degraded and Online.
  EXPECT_EQ(snapshot(d).state, runtime::IoState::Offline);
  EXPECT_EQ(snapshot(d).module_id, 0);
  d.module_id = 1;
  EXPECT_EQ(snapshot(d).state, runtime::IoState::Online);
  d.last_error = "读写失败：x";
  EXPECT_EQ(snapshot(d).state, runtime::IoState::Degraded);
  d.outputs[0] = true;
  d.pulse_deadlines[0] = Clock::now() - 1ms;  // its time ran out
  d.outputs[1] = true;
  d.pulse_deadlines[1] = Clock::now() + 10s;
  auto s = snapshot(d);
  // An output whose pulse deadline has passed is reported off, even though outputs[0] was set to
  // true above.
  EXPECT_FALSE(s.outputs[0]);
  EXPECT_TRUE(s.outputs[1]);
}

// Polls a condition every 2 ms until it holds or the limit passes. Needed for effects of the
// driver thread, which have no fixed moment.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, so a change during the final sleep still counts.
  return pred();
}

// A driver on its own thread with a fake line. The worker is declared last and so destroyed first,
// while the line, status and event receiver still exist.
struct Running {
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  std::shared_ptr<runtime::SharedStatus> status = std::make_shared<runtime::SharedStatus>();
  runtime::BroadcastReceiver<runtime::IoInputEvent> events;
  runtime::DeviceWorker worker;

  Running() {
    auto [ev_tx, ev_rx] = runtime::broadcast<runtime::IoInputEvent>(512);
    events = std::move(ev_rx);
    auto [cmd_tx, cmd_rx] = runtime::mailbox<runtime::IoCommand>();
    auto d = make_driver(line);
    // Stands for a reading collected while the port was being opened; it must come out as the
    // first event.
    d.pending.push_back(InputReading{5, 1, 2, true});
    auto ctx = std::make_shared<DriverContext>(
        DriverContext{std::move(cmd_rx), std::move(d), "io-1", "velqo-io|SerialCtrl||/dev/x|1", ev_tx, status});
    // run() takes the contents out of the context, so this callable is good for one call. No
    // cancel flag is passed, since the fake transport never blocks on a write.
    worker = runtime::DeviceWorker(std::move(cmd_tx), status, nullptr, [ctx] { run(std::move(*ctx)); });
  }
  // On a timeout the expectation fails and an empty event comes back, so the test goes on to its
  // own comparisons without reading an absent value.
  runtime::IoInputEvent next() {
    bool timed_out = false;
    auto r = events.recv_for(3s, &timed_out);
    EXPECT_FALSE(timed_out);
    return r.value.value_or(runtime::IoInputEvent{});
  }
};

TEST(SerialDriverThread, ReportsChangesOnly) {
  Running t;
  auto first = t.next();  // the reading queued at open
  EXPECT_EQ(first.key, "1.in2");
  EXPECT_EQ(first.t_ms, 5u);
  EXPECT_EQ(first.device, "io-1");
  EXPECT_EQ(first.fingerprint, "velqo-io|SerialCtrl||/dev/x|1");

  // Seven reports in one read, three events out. Port 3 low is no change, high is an event, high
  // again is not. Port 33 and module 9 are ignored, port 0 is an event, and the final low on port
  // 3 is the third.
  Bytes burst;
  for (const auto& f : {report(3, false), report(3, true), report(3, true), report(33, true), report(6, true, 9),
                        report(0, true), report(3, false)})
    burst.insert(burst.end(), f.begin(), f.end());
  t.line->push(burst);
  auto a = t.next();
  EXPECT_EQ(a.key, "1.in3");
  EXPECT_TRUE(a.level);
  auto b = t.next();
  EXPECT_EQ(b.key, "1.in0");  // port 0 is kept in the slot of port 1
  EXPECT_TRUE(b.level);
  auto c = t.next();
  EXPECT_EQ(c.key, "1.in3");
  EXPECT_FALSE(c.level);
  // Events and status reach the test by separate ways, so having received the last event does not
  // prove that the status already shows it.
  ASSERT_TRUE(eventually([&] {
    auto s = t.status->copy();
    return s.inputs[0] && !s.inputs[2] && s.last_event_ms == c.t_ms;
  }));
  auto s = t.status->copy();
  EXPECT_EQ(s.state, runtime::IoState::Online);
  EXPECT_TRUE(s.inputs[1]);
  // Slot of port 6, whose report carried module 9.
  EXPECT_FALSE(s.inputs[5]);
}

TEST(SerialDriverThread, ReadFailureDegradesUntilDataArrives) {
  Running t;
  t.line->push_error("Input/output error");
  ASSERT_TRUE(eventually([&] { return t.status->copy().state == runtime::IoState::Degraded; }));
  EXPECT_EQ(t.status->copy().last_error, "读写失败：Input/output error");
  // A single byte that completes no frame is enough to bring the state back to Online and clear
  // the error.
  t.line->push(Bytes{0x00});
  ASSERT_TRUE(eventually([&] { return t.status->copy().state == runtime::IoState::Online; }));
  EXPECT_FALSE(t.status->copy().last_error);
}

TEST(SerialDriverThread, CommandsRepliesAndStop) {
  Running t;
  ASSERT_TRUE(runtime::request_set(t.worker, 1, 3, true, 0).ok());
  ASSERT_TRUE(runtime::request_set(t.worker, 1, 32, true, 1500).ok());
  // Refused before anything is sent: the write count below has no frame for it.
  auto bad = runtime::request_set(t.worker, 1, 33, true, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "未知通道：端口超出 1..32：33");
  // Each command's reply is published on its own: wait for both.
  ASSERT_TRUE(eventually([&] {
    const auto s = t.status->copy();
    return s.outputs[2] && s.outputs[31];
  }));

  runtime::stop_worker(t.worker);
  EXPECT_TRUE(t.worker.finished());
  auto w = t.line->written();
  ASSERT_EQ(w.size(), 4u);  // two on, then the stop's all-off
  EXPECT_EQ(w[0], frame(3, true, 0));
  // 1500 ms is rounded up to a 2 s time code. The stop is expected while this pulse still runs, so
  // port 32 gets an off frame too.
  EXPECT_EQ(w[1], frame(32, true, 1500));
  EXPECT_EQ(w[2], frame(3, false, 0));
  EXPECT_EQ(w[3], frame(32, false, 0));
  EXPECT_EQ(t.line->clears, 1);
  // With the thread gone, a request comes back as an offline error instead of waiting for a reply.
  auto r = runtime::request_all_off(t.worker);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "设备离线：驱动线程已停止");
}

TEST(SerialDriver, NowMsIsWallClock) {
  const auto a = now_ms();
  // The bound is about fifty years in milliseconds, which a clock counting from system start would
  // not reach.
  EXPECT_GT(a, 1'600'000'000'000u);
  EXPECT_LE(a, now_ms());
}

}  // namespace
}  // namespace tavik::driver
