/*
 * Tests the session commands from argument errors to reopening a port, using a simulated module on
 * a pseudo-terminal where a working device is needed. Input changes arrive on the session's
 * forwarder thread and are gathered in a shared `Events` collector, which the tests wait on with a
 * time limit. The sink holds a share of that collector, so its use count also shows when the
 * session's threads have let go of it. The session slot is process-wide, so the fixture closes it
 * after each test.
 */
#include "hardware/device-session/device_session.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "hardware/drivers/io/serialctrl.hpp"
#include "hardware/drivers/io/testing/pty_module.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace tavik::device_session {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::PtyModule;
using Bytes = PtyModule::Bytes;

// `m` guards `got`, which the forwarder thread fills while the test reads it.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> got;

  // Waits (bounded) for the n-th event.
  bool wait(std::size_t n) {
    std::unique_lock lk(m);
    // The predicate is checked before sleeping, so events that arrived earlier count too. False
    // means fewer than `n` came within 3 s.
    return cv.wait_for(lk, 3s, [&] { return got.size() >= n; });
  }
};

// The collector is captured by value, so each living copy of the sink adds one to its use count;
// `threads_ended` relies on this.
EventSink sink_into(const std::shared_ptr<Events>& ev) {
  return [ev](const std::string& name, const json& payload) {
    std::lock_guard lk(ev->m);
    ev->got.emplace_back(name, payload);
    ev->cv.notify_all();
  };
}

// True once only the test holds the collector: the session's threads that
// carried its sink have ended.
bool threads_ended(const std::shared_ptr<Events>& ev) {
  // The threads are detached and cannot be joined, so the count is polled, for 3 s at most.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (ev.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return ev.use_count() == 1;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  // A call that wrongly succeeds yields this text, so the comparison fails with a readable message
  // instead of passing.
  return "(no error)";
}

// Builds an input report as the module sends it. The level byte is inverted: an active input is 0,
// an inactive one 1.
Bytes report(std::uint8_t port, bool active, std::uint8_t module_id = 1) {
  Bytes f{0xFF, 0xFA, 0x08, module_id, 0xC6, port, static_cast<std::uint8_t>(active ? 0 : 1), 0};
  // The checksum covers the first seven bytes, so it can only be filled in after them.
  f[7] = serialctrl::checksum(std::span(f.data(), 7));
  return f;
}

// Uses the same builder as the driver, so comparisons check which commands were sent and in what
// order, not the byte layout itself.
Bytes frame(std::uint8_t port, bool on, std::uint64_t ttl) {
  auto f = serialctrl::output_frame(1, port, on, ttl, 1).value();
  return Bytes(f.begin(), f.end());
}

json device_on(const std::string& path, const char* id = "io-1") {
  return {{"id", id}, {"protocol", "SerialCtrl"}, {"transport", {{"kind", "serial"}, {"port", path}}}};
}

class IoTestSession : public ::testing::Test {
protected:
  // Runs even when an ASSERT leaves a test early, so no open session carries over into the next
  // one.
  void TearDown() override { io::close_device(); }
  log::Capture logs;
};

TEST_F(IoTestSession, NoSession) {
  EXPECT_EQ(qvx_io_state(json::object()), json({{"open", false}}));
  EXPECT_TRUE(qvx_io_close(json::object()).is_null());
  // Well-formed arguments, so the call gets past argument reading and fails on the missing
  // session.
  const json set = {{"module", 1}, {"port", 3}, {"on", true}};
  EXPECT_EQ(error_of([&] { qvx_io_set(set); }), "没有打开的设备，请先点「连接测试」");
  EXPECT_EQ(error_of([&] { qvx_io_all_off(json::object()); }), "没有打开的设备，请先点「连接测试」");
}

TEST_F(IoTestSession, ArgumentErrors) {
  struct Case {
    json args;
    const char* text;
  };
  // Arguments are read in the order module, port, on, ttlMs and the first bad one is reported, so
  // both {} and {"port": 3} name `module`. 256 is one above the u8 maximum, 1.5 is not rounded,
  // and 1 does not pass for true.
  const Case cases[] = {
      {json::object(), "invalid args `module` for command `qvx_io_set`: command qvx_io_set missing required key module"},
      {{{"port", 3}}, "invalid args `module` for command `qvx_io_set`: command qvx_io_set missing required key module"},
      {{{"module", 256}, {"port", 3}, {"on", true}},
       "invalid args `module` for command `qvx_io_set`: invalid value: integer `256`, expected u8"},
      {{{"module", 1}, {"port", 1.5}, {"on", true}},
       "invalid args `port` for command `qvx_io_set`: invalid type: floating point `1.5`, expected u8"},
      {{{"module", 1}, {"port", 3}, {"on", 1}},
       "invalid args `on` for command `qvx_io_set`: invalid type: integer `1`, expected a boolean"},
      {{{"module", 1}, {"port", 3}, {"on", true}, {"ttlMs", -1}},
       "invalid args `ttlMs` for command `qvx_io_set`: invalid value: integer `-1`, expected u64"},
      // ttlMs null is no value: the command itself runs (and finds no session).
      {{{"module", 1}, {"port", 3}, {"on", true}, {"ttlMs", nullptr}}, "没有打开的设备，请先点「连接测试」"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { qvx_io_set(c.args); }), c.text) << c.args.dump();
  // The null sink does not matter here, since the missing device throws before any thread is
  // started.
  EXPECT_EQ(error_of([] { qvx_io_open(json::object(), nullptr); }),
            "invalid args `device` for command `qvx_io_open`: command qvx_io_open missing required key device");
}

TEST_F(IoTestSession, DeviceThatIsNotOpenedGivesAFailedTest) {
  struct Case {
    json device;
    const char* id;
    const char* port;
  };
  // Covers a missing id, which falls back to "dev-1", a missing transport, which gives an empty
  // port, a port that does not exist, and a device that is no object at all.
  const Case cases[] = {
      {{{"transport", {{"kind", "serial"}, {"port", "/dev/x"}}}}, "dev-1", "/dev/x"},
      {{{"id", "art"}, {"protocol", "ARTNET"}}, "art", ""},
      {{{"id", "gone"}, {"transport", {{"kind", "serial"}, {"port", "/dev/tavik-no-such-port"}}}}, "gone",
       "/dev/tavik-no-such-port"},
      {json("not an object"), "dev-1", ""},
  };
  // No close between the cases: each open replaces the session the previous case left behind.
  for (const auto& c : cases) {
    auto r = qvx_io_open({{"device", c.device}}, nullptr);
    EXPECT_EQ(r, json({{"id", c.id}, {"moduleId", nullptr}, {"ok", false}, {"port", c.port}, {"status", nullptr}}));
    // The session counts as open although its table is empty, hence the null status.
    EXPECT_EQ(qvx_io_state(json::object()), json({{"id", c.id}, {"open", true}, {"status", nullptr}}));
    EXPECT_EQ(error_of([] { qvx_io_set({{"module", 1}, {"port", 3}, {"on", true}}); }),
              std::string("未知设备：") + c.id);
    EXPECT_TRUE(qvx_io_all_off(json::object()).is_null());
  }
  // The match ends at the colon, leaving the rest of the line open.
  EXPECT_NE(logs.err().find("[device] gone 打开 /dev/tavik-no-such-port 失败：打开失败："), std::string::npos);
}

TEST_F(IoTestSession, OpenForwardsInputsAndDrivesOutputs) {
  // This report arrives before the driver loop runs. It must be kept and delivered as the first
  // event, not lost with the reply to the query.
  PtyModule module(0x01, report(7, true));  // pressed while the module id is read
  auto ev = std::make_shared<Events>();
  auto r = qvx_io_open({{"device", device_on(module.path())}}, sink_into(ev));
  EXPECT_EQ(r["id"], "io-1");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["moduleId"], 1);
  EXPECT_EQ(r["port"], module.path());
  EXPECT_EQ(r["status"]["state"], "online");
  EXPECT_EQ(r["status"]["moduleId"], 1);
  EXPECT_NE(logs.err().find("[device] io-1 已连接 " + module.path() + "，模块 ID 0x01\n"), std::string::npos);
  EXPECT_EQ(r.dump().substr(0, 6), "{\"id\":");  // sorted keys

  module.send(report(3, true));
  module.send(report(3, false));
  // Three events: the early press of input 7, then the press and release of input 3.
  ASSERT_TRUE(ev->wait(3));
  {
    std::lock_guard lk(ev->m);
    EXPECT_EQ(ev->got[0].first, "qvx://io-input");
    EXPECT_EQ(ev->got[0].second["channel"], "1.in7");
    const json& down = ev->got[1].second;
    // The time is unpredictable, so `t` is compared with itself here and checked on its own below.
    EXPECT_EQ(down, json({{"capability", "edge"},
                          {"channel", "1.in3"},
                          {"device", "io-1"},
                          {"phase", "down"},
                          {"t", down["t"]},
                          {"value", 1}}));
    // 1.6e12 ms after 1970 falls in September 2020, so seconds or a time since boot would fail
    // this check.
    EXPECT_GT(down["t"].get<std::uint64_t>(), 1'600'000'000'000u);
    const json& up = ev->got[2].second;
    EXPECT_EQ(up["phase"], "up");
    EXPECT_EQ(up["value"], 0);
    EXPECT_EQ(up["channel"], "1.in3");
  }

  // Bytes before this offset belong to opening the device and are left out of the comparison
  // below.
  const std::size_t base = module.received().size();  // the module-ID query
  EXPECT_TRUE(qvx_io_set({{"module", 1}, {"port", 3}, {"on", true}}).is_null());
  EXPECT_TRUE(qvx_io_set({{"module", 1}, {"port", 5}, {"on", true}, {"ttlMs", 500}}).is_null());
  // This call and the next two are refused before anything is written; a stray frame from them
  // would show in the byte comparison below.
  EXPECT_EQ(error_of([] { qvx_io_set({{"module", 1}, {"port", 33}, {"on", true}}); }), "端口超出 1..32：1.out33");
  EXPECT_EQ(error_of([] { qvx_io_set({{"module", 1}, {"port", 0}, {"on", true}}); }), "端口超出 1..32：1.out0");
  EXPECT_EQ(error_of([] { qvx_io_set({{"module", 2}, {"port", 3}, {"on", true}}); }),
            "未知通道：串口设备模块号恒为 1，收到 2");
  // Two accepted commands at ten bytes a frame make 20; the two switch-off frames bring it to 40.
  ASSERT_TRUE(module.wait_received(base + 20));
  auto state = qvx_io_state(json::object());
  EXPECT_EQ(state["open"], true);
  EXPECT_EQ(state["id"], "io-1");

  EXPECT_TRUE(qvx_io_all_off(json::object()).is_null());
  ASSERT_TRUE(module.wait_received(base + 40));
  const Bytes got = module.received();
  Bytes want;
  // All-off goes through the ports in rising order and sends only to those recorded on, here 3 and
  // 5. Port 5 gets its frame whether or not its 500 ms have run out.
  for (const auto& f : {frame(3, true, 0), frame(5, true, 500), frame(3, false, 0), frame(5, false, 0)})
    want.insert(want.end(), f.begin(), f.end());
  EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(base), got.end()), want);

  EXPECT_TRUE(qvx_io_close(json::object()).is_null());
  EXPECT_EQ(qvx_io_state(json::object()), json({{"open", false}}));
  // Closing must end the forwarder thread too, which releases the last copy of the sink.
  EXPECT_TRUE(threads_ended(ev));
}

TEST_F(IoTestSession, ReopeningTheSamePortAfterItsSessionEnds) {
  PtyModule module(0x05);
  auto ev1 = std::make_shared<Events>();
  auto first = qvx_io_open({{"device", device_on(module.path(), "one")}}, sink_into(ev1));
  ASSERT_EQ(first["ok"], true);
  // Module 1 is right although the device reports id 5: callers address a serial device as module
  // 1. The output is left on so that the reopening has something to switch off.
  ASSERT_TRUE(qvx_io_set({{"module", 1}, {"port", 2}, {"on", true}}).is_null());

  // The second open closes the first session (its outputs switched off) and
  // finds the port free again.
  auto ev2 = std::make_shared<Events>();
  auto second = qvx_io_open({{"device", device_on(module.path(), "two")}}, sink_into(ev2));
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["moduleId"], 5);
  EXPECT_EQ(qvx_io_state(json::object())["id"], "two");
  EXPECT_TRUE(threads_ended(ev1));
  // Each open asks for the module id once.
  EXPECT_EQ(module.queries(), 2);

  module.send(report(1, true, 0x01));  // another module's id: not ours
  // The driver drops reports whose id differs from the 5 it read at opening, so the single event
  // comes from this one.
  module.send(report(1, true, 0x05));
  ASSERT_TRUE(ev2->wait(1));
  std::lock_guard lk(ev2->m);
  ASSERT_EQ(ev2->got.size(), 1u);
  EXPECT_EQ(ev2->got[0].second["device"], "two");
}

TEST(IoInputPayload, KeysInSortedOrder) {
  // A false level must give "up" and 0, and the fingerprint "fp" must not appear in the payload.
  runtime::IoInputEvent e{"d", "fp", "1.in3", 1700000000000u, false};
  EXPECT_EQ(io_input_payload(e).dump(),
            R"({"capability":"edge","channel":"1.in3","device":"d","phase":"up","t":1700000000000,"value":0})");
}

}  // namespace
}  // namespace tavik::device_session
