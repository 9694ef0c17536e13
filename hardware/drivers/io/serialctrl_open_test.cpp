/*
 * Checks the way from a project's device list to running devices, first in single steps on plain
 * data, then as a whole. Tables of literal input and expected text cover selection, port keys,
 * configuration reading, port choice and error kinds, and the port listing runs on a made-up sysfs
 * tree. The remaining tests call open_devices on a pseudo-terminal whose far end answers as the
 * module, or on ports that cannot be used, and compare the log lines word for word. Where a module
 * is used, it and the Log are declared before the result, so both outlive the driver threads.
 */
#include "hardware/drivers/io/serialctrl_open.hpp"

#include "hardware/drivers/io/serialctrl.hpp"
#include "hardware/drivers/io/testing/pty_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace tavik::serialctrl {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::PtyModule;
namespace fs = std::filesystem;

// A text protocol outranks the driver: "b" is left out although its driver is velqo-io. A protocol
// that is missing or not text lets the driver or the transport kind decide ("d", "e", "g") and
// appears in the fingerprint as SerialCtrl. Matching ignores case, but the fingerprint keeps the
// spelling, as in Velqo-IO. The module number is cut to its low byte, so 258 gives 2, while -1
// gives the default 1.
TEST(DeviceEntries, SelectionAndFingerprints) {
  const json devices = json::parse(R"([
    {"id": "a", "protocol": "SerialCtrl", "transport": {"port": "COM3"}},
    {"id": "b", "protocol": "ARTNET", "driver": "velqo-io"},
    {"protocol": "serial", "transport": {"port": "COM4"}},
    {"id": 7, "protocol": "serial"},
    {"id": "c", "protocol": "SERIAL", "driver": "x", "modules": [258], "transport": {"portMatch": "CH340", "port": "COM9"}},
    {"id": "d", "driver": "Velqo-IO", "modules": [3]},
    {"id": "e", "transport": {"kind": "Serial"}, "modules": [-1]},
    {"id": "f", "driver": "artnet", "transport": {"kind": "udp"}},
    {"id": "g", "protocol": 5, "driver": "serial"}
  ])");
  auto entries = io::device_entries(devices);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : entries) got.emplace_back(e.id, e.fingerprint);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "velqo-io|SerialCtrl||COM3|1"},      {"c", "x|SERIAL|CH340|COM9|2"},
      {"d", "Velqo-IO|SerialCtrl|||3"},         {"e", "velqo-io|SerialCtrl|||1"},
      {"g", "serial|SerialCtrl|||1"},
  };
  EXPECT_EQ(got, want);
  // The config is the whole element unchanged, not just the fields that went into the fingerprint.
  EXPECT_EQ(entries[0].config, devices[0]);
}

// A portMatch that is not empty wins over the port and enters the key untrimmed and in its own
// case, so even a single space gives "match: ". An empty one falls back to the port, and a port
// that is missing or not text falls back to the fingerprint.
TEST(OpenDevices, PortKeys) {
  struct Case {
    const char* device;
    const char* key;
  };
  const Case cases[] = {
      {R"({"transport": {"portMatch": " ", "port": "COM3"}})", "match: "},
      {R"({"transport": {"portMatch": "Ch340 ", "port": "COM3"}})", "match:Ch340 "},
      {R"({"transport": {"portMatch": "", "port": "COM3"}})", "COM3"},
      {R"({"transport": {"port": "com3"}})", "com3"},
      {R"({"transport": {"port": 3}})", "fp:FP"},
      {R"({})", "fp:FP"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_key(json::parse(c.device), "FP"), c.key) << c.device;
}

// Reading is stricter than selection: module 257 is an error here, whereas the fingerprint reduces
// 258 to 2. A null portMatch counts as absent but a null protocol is refused, and the kind must be
// present though "usb" is accepted.
TEST(OpenDevices, ConfigurationReading) {
  struct Case {
    const char* device;
    const char* error;  // empty: readable
  };
  const Case cases[] = {
      {R"({"id": "a", "transport": {"kind": "usb"}})", ""},
      {R"({"id": "a", "transport": {"kind": "serial", "portMatch": null, "baud": 115200}, "options": [1]})", ""},
      {R"({"id": "a", "transport": {"port": "COM3"}})", "协议错误：设备配置：missing field `kind`"},
      {R"({"transport": {"kind": "serial"}})", "协议错误：设备配置：missing field `id`"},
      {R"({"id": "a", "modules": [257], "transport": {"kind": "serial"}})",
       "协议错误：设备配置：invalid value: integer `257`, expected u8"},
      {R"({"id": "a", "protocol": null, "transport": {"kind": "serial"}})",
       "协议错误：设备配置：invalid type: null, expected a string"},
      {R"({"id": "a", "transport": {"kind": "serial", "baud": -1}})",
       "协议错误：设备配置：invalid value: integer `-1`, expected u32"},
      {R"({"id": "a", "transport": {"kind": "serial", "port": 3}})",
       "协议错误：设备配置：invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = io::read_config(json::parse(c.device));
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.device << ": " << r.error().display();
    } else {
      // Stops the test here on a readable configuration, since the next line asks for its error.
      ASSERT_FALSE(r.ok()) << c.device;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  auto r = io::read_config(json::parse(R"({"id": "a", "transport": {"kind": "serial"}})"));
  EXPECT_EQ(r.value().transport.baud, 9600u);
  EXPECT_FALSE(r.value().transport.port_match);
}

// List order decides between several hits: "ttyusb" fits both USB ports and takes ttyUSB0, and ":"
// already fits the empty VID:PID of ttyS1. A blank match must count as none, because an empty text
// is contained in any name and would pick the first candidate. Without a hit the port is returned
// as it is, even when empty.
TEST(OpenDevices, PortResolution) {
  const std::vector<driver::PortCandidate> ports = {
      {"/dev/ttyS1", "/dev/ttyS1", ":"},
      {"/dev/ttyUSB0", "USB Serial", "1A86:7523"},
      {"/dev/ttyUSB1", "CP2102 USB to UART", "10C4:EA60"},
  };
  // Stands in for the system's port list, so the result does not depend on the machine running the
  // test.
  auto list = [&] { return ports; };
  struct Case {
    const char* port;
    std::optional<std::string> match;
    const char* want;
  };
  const Case cases[] = {
      {"/dev/ttyX", std::nullopt, "/dev/ttyX"},
      {"/dev/ttyX", " ", "/dev/ttyX"},
      {"/dev/ttyX", "1a86:7523", "/dev/ttyUSB0"},
      {"/dev/ttyX", " cp2102 ", "/dev/ttyUSB1"},
      {"/dev/ttyX", "ttyusb", "/dev/ttyUSB0"},
      {"/dev/ttyX", ":", "/dev/ttyS1"},
      {"/dev/ttyX", "CH340", "/dev/ttyX"},
      {"", "CH340", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_port(c.port, c.match, list), c.want) << c.match.value_or("-");
}

// The kind comes from the wording alone, and "Port In Use" shows that capitals do not matter. The
// text itself is carried on in its own case, and wording that fits neither special kind becomes
// OpenFailed.
TEST(OpenDevices, OpenFailureKinds) {
  struct Case {
    const char* text;
    io::IoErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {"Permission denied", io::IoErrorKind::NoPermission, "串口无权限：/dev/p: Permission denied"},
      {"Device or resource busy", io::IoErrorKind::PortBusy, "串口被占用：/dev/p: Device or resource busy"},
      {"Port In Use", io::IoErrorKind::PortBusy, "串口被占用：/dev/p: Port In Use"},
      {"No such file or directory", io::IoErrorKind::OpenFailed, "打开失败：/dev/p: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto e = classify_open_failure("/dev/p", c.text);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.display(), c.display);
  }
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavik-ports-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do. It removes symlinks themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed before the function returns and
  // the listing can read it.
  std::ofstream(p) << text;
}

// The expected list is ordered by name and leaves out two entries: ttyS0, whose device sits on the
// platform bus, and tty0, which has no device link. ttyS1 on the pnp bus stays, with its own path
// as description and a bare ":" for the missing IDs.
TEST(PortListing, SysfsAndUdevProperties) {
  TempDir t;
  const fs::path root = t.path / "sys";
  const fs::path usb = root / "devices/pci0/usb1/1-1";
  write(usb / "idVendor", "1a86\n");
  write(usb / "idProduct", "7523\n");
  write(usb / "manufacturer", "QinHeng\n");
  const fs::path usb_port = usb / "1-1:1.0/ttyUSB0";
  fs::create_directories(usb_port);
  fs::create_directories(root / "bus/usb-serial");
  fs::create_directory_symlink(root / "bus/usb-serial", usb_port / "subsystem");
  // This device gets no idVendor or idProduct files, so its 2341:0043 can only come from the udev
  // record.
  const fs::path acm = root / "devices/pci0/usb2/2-1/2-1:1.0";
  fs::create_directories(acm);
  const fs::path pnp = root / "devices/pnp0/00:01";
  const fs::path plat = root / "devices/platform/serial8250";
  fs::create_directories(pnp);
  fs::create_directories(plat);
  fs::create_directories(root / "bus/pnp");
  fs::create_directories(root / "bus/platform");
  fs::create_directory_symlink(root / "bus/pnp", pnp / "subsystem");
  fs::create_directory_symlink(root / "bus/platform", plat / "subsystem");

  // Adds one class/tty entry. The number in its dev file leads to the udev record: "166:0" belongs
  // to the file c166:0.
  auto tty = [&](const char* name, const fs::path* dev, const char* devnum) {
    const fs::path d = root / "class/tty" / name;
    fs::create_directories(d);
    if (dev) fs::create_directory_symlink(*dev, d / "device");
    write(d / "dev", devnum);
  };
  tty("ttyUSB0", &usb_port, "188:0\n");
  tty("ttyACM0", &acm, "166:0\n");
  tty("ttyS0", &plat, "4:64\n");
  tty("ttyS1", &pnp, "4:65\n");
  tty("tty0", nullptr, "4:0\n");
  const fs::path udev = t.path / "udev";
  // The doubled backslash puts a literal \x20 into the file, which the listing must decode to the
  // space in "Uno R3".
  write(udev / "c166:0", "I:123\nE:ID_BUS=usb\nE:ID_VENDOR_ID=2341\nE:ID_MODEL_ID=0043\nE:ID_MODEL_ENC=Uno\\x20R3\n");
  // This record has no IDs, so they come from the sysfs files, upper-cased: 1a86 and 7523 give
  // 1A86:7523.
  write(udev / "c188:0", "E:ID_MODEL_FROM_DATABASE=HL-340 USB-Serial adapter\n");

  const std::vector<driver::PortCandidate> want = {
      {"/dev/ttyACM0", "Uno R3", "2341:0043"},
      {"/dev/ttyS1", "/dev/ttyS1", ":"},
      {"/dev/ttyUSB0", "HL-340 USB-Serial adapter", "1A86:7523"},
  };
  EXPECT_EQ(driver::list_ports_in(root, udev), want);
  EXPECT_TRUE(driver::list_ports_in(t.path / "none", udev).empty());
}

// ------------------------------------------------------------ opening on a pty

struct Log {
  std::mutex m;
  std::vector<std::string> lines;
  // The sink keeps a pointer to this Log, so the Log must live as long as anything that may still
  // call it.
  LogSink sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(m);
      lines.push_back(l);
    };
  }
};

io::DeviceEntry entry(const std::string& id, const json& transport, const char* protocol = "SerialCtrl") {
  // Built by hand: the opening checks some things that selection lets through
  // only for other callers (a protocol with a leading space, for one).
  json d = {{"id", id}, {"protocol", protocol}, {"transport", transport}};
  // The fingerprint is a fixed filler: the transports used below have a text port, so port_key
  // does not fall back to it.
  return io::DeviceEntry{id, "velqo-io|" + std::string(protocol) + "|||1", d};
}

// Builds an 8-byte input report. The level byte is inverted, 0 for active and 1 for inactive, and
// the checksum covers the seven bytes before it: port 4 active sums to 0x2CC, so the last byte is
// 0xCC.
PtyModule::Bytes report(std::uint8_t port, bool active) {
  PtyModule::Bytes f{0xFF, 0xFA, 0x08, 0x01, 0xC6, port, static_cast<std::uint8_t>(active ? 0 : 1), 0};
  f[7] = checksum(std::span(f.data(), 7));
  return f;
}

// The module sends the report for port 4 ahead of its ID reply, so it arrives during the exchange,
// before the caller holds a receiver. It must still come out as the first event.
TEST(OpenDevicesPty, OpensWithTheModuleIdAndKeepsEarlyReports) {
  PtyModule module(0x01, report(4, true));
  Log log;
  auto r = open_devices({entry("io-1", {{"kind", "serial"}, {"port", module.path()}, {"baud", 115200}})}, log.sink());
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.devices[0].module_id, 1);
  EXPECT_EQ(r.devices[0].id, "io-1");
  EXPECT_EQ(log.lines, std::vector<std::string>{"[device] io-1 已连接 " + module.path() + "，模块 ID 0x01"});
  EXPECT_EQ(module.queries(), 1);

  // A missing value can mean a timeout or a closed channel; this flag tells them apart, which the
  // last check of the test relies on.
  bool timed_out = false;
  auto ev = r.events.recv_for(3s, &timed_out);
  ASSERT_TRUE(ev.value) << "timed out: " << timed_out;
  EXPECT_EQ(ev.value->key, "1.in4");
  EXPECT_TRUE(ev.value->level);
  EXPECT_EQ(ev.value->device, "io-1");

  // Input reports after the open arrive through the driver thread.
  module.send(report(4, false));
  ev = r.events.recv_for(3s, &timed_out);
  ASSERT_TRUE(ev.value);
  EXPECT_FALSE(ev.value->level);

  // Stopping the devices closes the event channel.
  r.devices.clear();
  EXPECT_FALSE(r.events.recv_for(3s, &timed_out).value);
  EXPECT_FALSE(timed_out);
}

// Port keys count within one call only. "b" is skipped by its key without an open, while "c" in a
// second call reaches the system and is refused as busy. The module's own open descriptor on the
// terminal does not make it busy, or "a" would fail too.
TEST(OpenDevicesPty, BusyPortAndSamePortKey) {
  PtyModule module(0x02);
  Log log;
  const json t = {{"kind", "serial"}, {"port", module.path()}};
  auto first = open_devices({entry("a", t), entry("b", t)}, log.sink());
  ASSERT_EQ(first.devices.size(), 1u);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "[device] b 与已开设备同口（" + module.path() + "），跳过");

  Log log2;
  auto second = open_devices({entry("c", t)}, log2.sink());
  EXPECT_TRUE(second.devices.empty());
  EXPECT_EQ(log2.lines, std::vector<std::string>{"[device] c 打开 " + module.path() + " 失败：串口被占用：" +
                                                 module.path() + ": Device or resource busy"});
  // An empty result has a closed event channel.
  EXPECT_FALSE(second.events.recv().value);

  // Once stopped, the port is free again.
  first.devices.clear();
  Log log3;
  auto third = open_devices({entry("d", t)}, log3.sink());
  EXPECT_EQ(third.devices.size(), 1u);
}

TEST(OpenDevicesPty, ModuleThatDoesNotAnswerOrAnswersZero) {
  // The two runs are a silent module and one that answers 0; an ID of 0 counts as no ID and gives
  // the same error.
  for (std::optional<std::uint8_t> answer : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(0)}) {
    PtyModule module(answer);
    Log log;
    const json t = {{"kind", "serial"}, {"port", module.path()}};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = open_devices({entry("a", t), entry("b", t)}, log.sink());
    EXPECT_TRUE(r.devices.empty());
    const std::string line = "[device] a 读模块 ID 失败：读不到模块 ID（E_MODULE_ID）";
    // The first failed and closed its port, so the second (same key) was tried.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], line);
    EXPECT_EQ(log.lines[1], "[device] b 读模块 ID 失败：读不到模块 ID（E_MODULE_ID）");
    // Only silence costs the full wait; an answer of 0 ends the exchange at once, so no lower
    // bound holds for it.
    if (!answer) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);  // two waits of 500 ms
    }
  }
}

// One failing entry does not stop the next, and the lines follow entry order. The doubled spaces
// are real: in "p" the second belongs to the protocol text, and in "r" an empty port name stands
// between two, because the keyword matched nothing and the port is empty.
TEST(OpenDevicesPty, ConfigurationAndOpenFailureLines) {
  Log log;
  auto r = open_devices(
      {
          entry("p", {{"kind", "serial"}, {"port", "/dev/null"}}, " SerialCtrl"),
          entry("q", {{"kind", "serial"}, {"port", " "}, {"portMatch", " "}}),
          entry("r", {{"kind", "serial"}, {"port", ""}, {"portMatch", "no-such-port-keyword"}}),
          entry("s", {{"kind", "serial"}, {"port", "/dev/tavik-no-such-port"}}),
          entry("t", {{"port", "/dev/null"}}),
      },
      log.sink());
  EXPECT_TRUE(r.devices.empty());
  const std::vector<std::string> want = {
      "[device] p 配置无效：未支持：第一批只支持 SerialCtrl，收到  SerialCtrl",
      "[device] q 配置无效：打开失败：串口和匹配关键词至少填一个",
      "[device] r 打开  失败：打开失败：串口名为空",
      "[device] s 打开 /dev/tavik-no-such-port 失败：打开失败：/dev/tavik-no-such-port: No such file or directory",
      "[device] t 配置无效：协议错误：设备配置：missing field `kind`",
  };
  EXPECT_EQ(log.lines, want);
}

// /dev/null exists and can be opened, but terminal calls on it fail with ENOTTY, whose text falls
// under the general OpenFailed kind.
TEST(OpenDevicesPty, NotATerminalIsRefused) {
  Log log;
  auto r = open_devices({entry("n", {{"kind", "serial"}, {"port", "/dev/null"}})}, log.sink());
  EXPECT_TRUE(r.devices.empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "[device] n 打开 /dev/null 失败：打开失败：/dev/null: Inappropriate ioctl for device");
}

}  // namespace
}  // namespace tavik::serialctrl
