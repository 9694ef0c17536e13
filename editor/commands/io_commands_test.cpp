// The I/O test commands through the dispatcher, against a pseudo-terminal
// module: arguments, the session, an output switched and an input change
// reaching the front end's event sink.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "editor/commands/dispatch.hpp"
#include "editor/commands/test_calls.hpp"
#include "editor/events/sink.hpp"
#include "hardware/device-session/device_session.hpp"
#include "hardware/drivers/io/serialctrl.hpp"
#include "hardware/drivers/io/testing/pty_module.hpp"

namespace tavik::commands {
namespace {

using nlohmann::json;
using tavik::testing::PtyModule;
using Bytes = PtyModule::Bytes;

// Drives the commands by name through ok and fails, first with no session and then through one
// whole session on a pseudo-terminal. Frames built by input_report are sent from the module side
// and come back as events in the fixture's recording sink. Output commands go the other way and
// are checked as raw bytes the module received.
Bytes input_report(std::uint8_t port, bool active) {
  Bytes f{0xFF, 0xFA, 0x08, 0x01, 0xC6, port, static_cast<std::uint8_t>(active ? 0 : 1), 0};
  // The checksum covers the first seven bytes and fills the eighth, so it must be computed after
  // port and state are in place. For port 4 active, f[5] is 4 and f[6] is 0.
  f[7] = serialctrl::checksum(std::span(f.data(), 7));
  return f;
}

class IoCommands : public ::testing::Test, protected testing::Calls {
protected:
  // Runs even when an ASSERT leaves the test body early, so an open device is not carried into the
  // next test.
  void TearDown() override { io::close_device(); }
  std::shared_ptr<events::RecordingSink> sink_ = std::make_shared<events::RecordingSink>();
  // Declared after sink_ because members are initialised in order and this one is built from it.
  events::ScopedSink scoped_{sink_};
  log::Capture logs_;
};

TEST_F(IoCommands, ArgumentsAndNoSession) {
  const std::string no_session = "没有打开的设备，请先点「连接测试」";
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // 256 and -3 fall just outside or below the u8 range 0..255 and fail while arguments are read. A
  // null ttlMs counts as absent, so that row gets as far as the session check.
  const Case cases[] = {
      {"qvx_io_open", json::object(),
       "invalid args `device` for command `qvx_io_open`: command qvx_io_open missing required key device"},
      {"qvx_io_set", {{"port", 3}, {"on", true}},
       "invalid args `module` for command `qvx_io_set`: command qvx_io_set missing required key module"},
      {"qvx_io_set", {{"module", 256}, {"port", 3}, {"on", true}},
       "invalid args `module` for command `qvx_io_set`: invalid value: integer `256`, expected u8"},
      {"qvx_io_set", {{"module", 1}, {"port", -3}, {"on", true}},
       "invalid args `port` for command `qvx_io_set`: invalid value: integer `-3`, expected u8"},
      {"qvx_io_set", {{"module", 1}, {"port", 3}, {"on", true}, {"ttlMs", 1.5}},
       "invalid args `ttlMs` for command `qvx_io_set`: invalid type: floating point `1.5`, expected u64"},
      {"qvx_io_set", {{"module", 1}, {"port", 3}, {"on", true}, {"ttlMs", nullptr}}, no_session},
      {"qvx_io_all_off", json::object(), no_session},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.name, c.args), c.error) << c.name << " " << c.args.dump();
  // Without a session, asking for the state and closing still succeed.
  EXPECT_EQ(ok("qvx_io_state"), json({{"open", false}}));
  EXPECT_TRUE(ok("qvx_io_close").is_null());
}

TEST_F(IoCommands, OpenSwitchInputEventAndClose) {
  PtyModule module(0x01);
  const json device = {{"id", "io-1"},
                       {"protocol", "serialctrl"},
                       {"transport", {{"kind", "serial"}, {"port", module.path()}}},
                       {"modules", {1}}};
  auto r = ok("qvx_io_open", {{"device", device}});
  EXPECT_EQ(r["id"], "io-1");
  EXPECT_EQ(r["moduleId"], 1);
  EXPECT_EQ(r["port"], module.path());
  EXPECT_EQ(r["status"]["state"], "online");
  EXPECT_EQ(ok("qvx_io_state")["open"], true);

  // An input change reaches the front end's sink.
  module.send(input_report(4, true));
  // The event arrives asynchronously, so this polls for up to 1000 × 5 ms, about 5 seconds, and
  // stops at the first one.
  for (int i = 0; i < 1000 && sink_->named("qvx://io-input").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto inputs = sink_->named("qvx://io-input");
  ASSERT_FALSE(inputs.empty());
  auto payload = json::parse(inputs[0].payload);
  // Module 1 and port 4 give "1.in4", and the active state gives "down".
  EXPECT_EQ(payload["channel"], "1.in4");
  EXPECT_EQ(payload["device"], "io-1");
  EXPECT_EQ(payload["phase"], "down");

  // An output without ttlMs is switched with a pulse length of 0.
  const std::size_t base = module.received().size();
  EXPECT_TRUE(ok("qvx_io_set", {{"module", 1}, {"port", 3}, {"on", true}}).is_null());
  // received() keeps earlier traffic too, so base marks where this command's 10 bytes begin.
  ASSERT_TRUE(module.wait_received(base + 10));
  auto want = serialctrl::output_frame(1, 3, true, 0, 1).value();
  const Bytes got = module.received();
  EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(base), got.end()), Bytes(want.begin(), want.end()));
  // 33 fits a u8, so it passes argument reading and is refused by the port range instead.
  EXPECT_EQ(fails("qvx_io_set", {{"module", 1}, {"port", 33}, {"on", true}}), "端口超出 1..32：1.out33");

  EXPECT_TRUE(ok("qvx_io_close").is_null());
  EXPECT_EQ(ok("qvx_io_state"), json({{"open", false}}));
  // After closing, the error is the same as before any open.
  EXPECT_EQ(fails("qvx_io_set", {{"module", 1}, {"port", 3}, {"on", true}}), "没有打开的设备，请先点「连接测试」");
}

}  // namespace
}  // namespace tavik::commands
