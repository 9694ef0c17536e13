// The front end's log, application information, showing a path, the run
// marker, and the resource check, relink and network self-check.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/diagnostics/checks.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Gives the tests the real file locations, so they can check on disk what a command did, or put a
// file or folder there beforehand.
class DiagnosticsCommands : public testing::ProjectTest {
protected:
  fs::path log_file() const { return env_.app_dir() / "logs" / "editor.log"; }
  fs::path marker() const { return env_.app_dir() / "run_state.json"; }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned. Binary mode keeps them unchanged.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = env_.root() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// "YYYY-MM-DD HH:MM:SS"
bool is_timestamp(std::string_view t) {
  if (t.size() != 19) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Picks the character wanted at each position, with '0' standing for any digit: index 4 wants
    // '-', index 10 a space, index 13 ':'. Only the shape is checked, so a month of 99 would pass.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    // The cast is needed because isdigit is undefined for negative char values, which bytes of
    // UTF-8 text can have.
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != want) return false;
  }
  return true;
}

// ---- Log ----

TEST_F(DiagnosticsCommands, LogLineFormat) {
  // `tail` is what follows the 19 characters of the timestamp. The level is put in capitals, and
  // each line break in any field becomes " ⏎ ", with "\r\n" counting as one break. Two breaks in a
  // row therefore leave two spaces between their marks.
  struct Case {
    const char* level;
    const char* target;
    const char* message;
    const char* tail;
  } cases[] = {
      {"warn", "ui", "two\nlines", " [WARN] ui two ⏎ lines\n"},
      {"info", "App.vue", "", " [INFO] App.vue \n"},
      {"Error", "x", "a\n\nb\n", " [ERROR] x a ⏎  ⏎ b ⏎ \n"},
      // No field can start a line of its own.
      {"info", "ui\n2026-01-01 00:00:00 [ERROR] forged", "m", " [INFO] ui ⏎ 2026-01-01 00:00:00 [ERROR] forged m\n"},
      {"warn\nx", "t", "m", " [WARN ⏎ X] t m\n"},
      {"info", "a\rb", "c\r\nd", " [INFO] a ⏎ b c ⏎ d\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a log, so the file read back holds just its own line and the
    // timestamp sits at offset 0. Removing a file that does not exist is no error.
    fs::remove(log_file());
    ASSERT_TRUE(run("app_log", Json{{"level", c.level}, {"target", c.target}, {"message", c.message}}).ok());
    const std::string line = fsx::read_file(log_file());
    EXPECT_TRUE(is_timestamp(line.substr(0, 19))) << line;
    EXPECT_EQ(line.substr(19), c.tail);
  }
  // The line of the last case is still in the file, so a second newline shows that the command
  // appends.
  ASSERT_TRUE(run("app_log", Json{{"level", "info"}, {"target", "t"}, {"message", "second"}}).ok());
  const std::string both = fsx::read_file(log_file());
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);
  EXPECT_TRUE(fails("app_log", Json{{"level", "info"}, {"target", "t"}}).starts_with("invalid args `message`"));
}

TEST_F(DiagnosticsCommands, LogRollsOverAboveTwoMebibytes) {
  const Json line{{"level", "info"}, {"target", "t"}, {"message", "new"}};
  fs::create_directories(log_file().parent_path());
  // Exactly 2 MiB: kept, the line is appended.
  fsx::atomic_write(log_file(), std::string(2097152, 'a'));
  ASSERT_TRUE(run("app_log", line).ok());
  EXPECT_FALSE(fs::exists(log_file().string() + ".1"));
  EXPECT_GT(fs::file_size(log_file()), 2097152u);

  // One byte more: moved to editor.log.1 (replacing an older one) first.
  fsx::atomic_write(log_file().string() + ".1", "older");
  fsx::atomic_write(log_file(), std::string(2097153, 'b'));
  ASSERT_TRUE(run("app_log", line).ok());
  // The older file held 5 bytes. Appending to it would give 2097158, so this exact size shows that
  // it was replaced.
  EXPECT_EQ(fs::file_size(log_file().string() + ".1"), 2097153u);
  const std::string now = fsx::read_file(log_file());
  EXPECT_TRUE(now.ends_with(" [INFO] t new\n"));
  // The new log holds one line of 33 bytes: 19 for the timestamp and 14 for the rest, newline
  // included. None of the old content was carried over.
  EXPECT_LT(now.size(), 100u);
}

TEST_F(DiagnosticsCommands, LogThatCannotBeWritten) {
  fs::create_directories(log_file());  // a folder where the file should be
  EXPECT_TRUE(fails("app_log", Json{{"level", "info"}, {"target", "t"}, {"message", "m"}}).starts_with("写日志失败："));
}

// ---- Application information ----

TEST_F(DiagnosticsCommands, AppInfo) {
  // Uses run() because the raw text is needed: the parsed comparison ignores key order, and the
  // last check on the text looks at which key comes first.
  Answer a = run("app_info");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Json::parse(a.data), (Json{{"dataDir", env_.app_dir().string()},
                                       {"logFile", log_file().string()},
                                       {"projectDir", dir().string()},
                                       {"version", "1.0.16"}}));
  EXPECT_TRUE(a.data.starts_with(R"({"dataDir":)"));
  // No folder in the stored path: the working folder.
  lib::set_current_project("editor.db", "默认工程");
  EXPECT_EQ(ok("app_info")["projectDir"], fs::current_path().string());
}

// ---- Showing a path ----

// A stand-in for xdg-open on PATH that records its arguments.
class RevealPath : public DiagnosticsCommands {
protected:
  void SetUp() override {
    DiagnosticsCommands::SetUp();
    bin_ = env_.root() / "bin";
    fs::create_directories(bin_);
    record_ = env_.root() / "opened.txt";
    const fs::path script = bin_ / "xdg-open";
    // The script writes the argument count and then each argument, all followed by '|', so opening
    // /tmp gives "1|/tmp|". It writes to a .part file and renames it, so opened() can't read a
    // half-written record.
    fsx::atomic_write(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + record_.string() + ".part\"\nmv \"" +
                                  record_.string() + ".part\" \"" + record_.string() + "\"\n");
    // Without the execute permission the script could not be started through PATH.
    fs::permissions(script, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    DiagnosticsCommands::TearDown();
  }
  // The arguments the stand-in was started with ("" after 10 s).
  std::string opened() {
    // 200 tries 50 ms apart make the 10 s. Polling is needed because the started script writes its
    // record in its own time.
    for (int i = 0; i < 200; ++i) {
      if (auto body = fsx::try_read_file(record_)) {
        // Removed so that the next call waits for a new record instead of returning this one
        // again.
        fs::remove(record_);
        return *body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  fs::path bin_, record_;
  std::string old_path_;
};

TEST_F(RevealPath, OpensTheFolderOfAnExistingPathOrThePathItself) {
  const fs::path file = write("shown.txt", "x");
  // The spaces around the path are trimmed, and for an existing file the folder that holds it is
  // opened.
  EXPECT_EQ(ok("reveal_path", Json{{"path", "  " + file.string() + " "}}), nullptr);
  EXPECT_EQ(opened(), "1|" + env_.root().string() + "|");

  const fs::path missing = env_.root() / "not there" / "a b.txt";
  EXPECT_EQ(ok("reveal_path", Json{{"path", missing.string()}}), nullptr);
  EXPECT_EQ(opened(), "1|" + missing.string() + "|");  // one argument, spaces and all

  // A leading "./" keeps the same relative path but stops the opened program from taking it for a
  // switch.
  EXPECT_EQ(ok("reveal_path", Json{{"path", "--help"}}), nullptr);
  EXPECT_EQ(opened(), "1|./--help|");  // never read as an option

  EXPECT_EQ(fails("reveal_path", Json{{"path", "  "}}), "路径为空");
}

// This folder is never created, so no xdg-open can be found and the message ends with the system's
// own error text. TearDown puts the old PATH back.
TEST_F(RevealPath, NoFileManager) {
  ::setenv("PATH", (env_.root() / "empty-bin").c_str(), 1);
  EXPECT_EQ(fails("reveal_path", Json{{"path", "/tmp"}}), "打开资源管理器失败：No such file or directory");
}

// ---- Run marker ----

TEST_F(DiagnosticsCommands, RunMarkerLifecycle) {
  EXPECT_EQ(ok("run_marker_read"), nullptr);
  EXPECT_EQ(ok("run_marker_clear"), nullptr);
  EXPECT_FALSE(fs::exists(marker()));  // clearing without a marker creates none

  const Json mark{{"startedAt", 123}, {"page", "levels"}};
  EXPECT_EQ(ok("run_marker_write", Json{{"payload", mark}}), nullptr);
  // Json sorts object keys, so "page" comes before "startedAt" although the test names them the
  // other way round.
  EXPECT_EQ(fsx::read_file(marker()), R"({"page":"levels","startedAt":123})");
  EXPECT_EQ(ok("run_marker_read"), mark);
  // Read twice to show that reading does not use the marker up.
  EXPECT_EQ(ok("run_marker_read"), mark);

  // Clearing keeps the marker and its fields and adds "clean" and "cleanAt" to them.
  EXPECT_EQ(ok("run_marker_clear"), nullptr);
  Json clean = ok("run_marker_read");
  EXPECT_EQ(clean["clean"], true);
  EXPECT_TRUE(is_timestamp(clean["cleanAt"].get<std::string>()));
  EXPECT_EQ(clean["page"], "levels");

  // Taking returns the same value as reading but removes the file, so a second take finds nothing
  // and answers null.
  EXPECT_EQ(ok("run_marker_take"), clean);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(ok("run_marker_take"), nullptr);
}

TEST_F(DiagnosticsCommands, RunMarkerOtherValues) {
  for (const Json& v : {Json("text"), Json(42), Json::array({1, 2})}) {
    ASSERT_EQ(ok("run_marker_write", Json{{"payload", v}}), nullptr);
    ASSERT_EQ(ok("run_marker_clear"), nullptr);
    EXPECT_EQ(ok("run_marker_read"), v);  // only an object gains the clean mark
  }
  // Sent as raw text, this is a body without a payload key, which is refused while a payload of
  // any JSON type is accepted.
  EXPECT_TRUE(fails("run_marker_write", std::string_view("{}")).starts_with("invalid args `payload`"));

  // Text that does not parse is answered as null, like a missing marker, and taking still removes
  // the file.
  fsx::atomic_write(marker(), "{not json");
  EXPECT_EQ(ok("run_marker_read"), nullptr);
  EXPECT_EQ(ok("run_marker_take"), nullptr);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DiagnosticsCommands, RunMarkerThatCannotBeWritten) {
  // Creating the parents too means that the failure comes from the marker's own path and not from
  // a missing folder.
  fs::create_directories(marker() / "x");  // a non-empty folder in the way
  EXPECT_TRUE(fails("run_marker_write", Json{{"payload", 1}}).starts_with("写运行标记失败："));
}

// ---- Resource check and relink ----

TEST_F(DiagnosticsCommands, CheckResourcesFlagsOnlyTheMissingFile) {
  // Rows the project starts with are removed, so the list sizes and positions below are exact.
  exec("DELETE FROM resources");
  // The image is imported first, so finding the audio first in the list cannot be due to import
  // order.
  Json b = ok("import_resource", Json{{"path", write("b.png", "bbbb").string()}});
  Json a = ok("import_resource", Json{{"path", write("a.wav", "RIFF....WAVEfmt ").string()}});
  Json list = ok("check_resources");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], a["id"]);  // audio before image
  // The checked path is the copy in the media folder, named by content hash plus the original
  // extension, while "name" is the file name without its extension.
  EXPECT_EQ(list[0], (Json{{"exists", true},
                           {"hash", a["hash"]},
                           {"id", a["id"]},
                           {"kind", "audio"},
                           {"name", "a"},
                           {"path", (media() / (a["hash"].get<std::string>() + ".wav")).string()}}));
  EXPECT_EQ(list[1]["exists"], true);

  // This deletes the stored copy. The imported b.png still exists, so the check must be looking at
  // the media folder.
  fs::remove(list[1]["path"].get<std::string>());
  list = ok("check_resources");
  EXPECT_EQ(list[0]["exists"], true);
  EXPECT_EQ(list[1]["exists"], false);
  EXPECT_EQ(list[1]["id"], b["id"]);
}

TEST_F(DiagnosticsCommands, RelinkSameContentOrRefuseAnother) {
  exec("DELETE FROM resources");
  Json r = ok("import_resource", Json{{"path", write("logo.png", "logo-bytes").string()}});
  const std::string id = r["id"];
  fs::remove(media() / (r["hash"].get<std::string>() + ".png"));

  // Same bytes under another name: relinking goes by content, and the resource keeps the name
  // "logo".
  const fs::path copy = write("found again.png", "logo-bytes");
  EXPECT_EQ(ok("relink_resource", Json{{"id", id}, {"path", "  " + copy.string() + "  "}}),
            (Json{{"name", "logo"}, {"ok", true}}));
  EXPECT_TRUE(ok("check_resources")[0]["exists"]);

  const fs::path other = write("wrong.png", "other-bytes");
  EXPECT_EQ(fails("relink_resource", Json{{"id", id}, {"path", other.string()}}),
            "内容不匹配：选的「wrong.png」和原来那份不是同一个文件（可能选错了）。\n"
            "如果确认要换成它，请在素材面板删除旧素材后重新导入。");
  EXPECT_EQ(ok("check_resources").size(), 2u);  // the chosen file stays imported

  // Each case breaks one thing: an unknown id with a usable file, a missing file, a folder, and an
  // empty file. A folder is reported like a missing file, and the path in the message is already
  // trimmed.
  struct Case {
    Json body;
    std::string message;
  } cases[] = {
      {{{"id", "res_nope"}, {"path", copy.string()}}, "素材记录不存在（可能已被删除）"},
      {{{"id", id}, {"path", " " + (env_.root() / "nope.png").string()}},
       "文件不存在：" + (env_.root() / "nope.png").string()},
      {{{"id", id}, {"path", env_.root().string()}}, "文件不存在：" + env_.root().string()},
      {{{"id", id}, {"path", write("empty.png", "").string()}}, "重新关联失败：文件是空的"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails("relink_resource", c.body), c.message) << c.body.dump();
}

// ---- Network self-check (loopback only) ----

class Udp {
public:
  // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname then
  // reads which. Tests can therefore run side by side without agreeing on ports.
  Udp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT is used because a fatal ASSERT needs a function returning void, which a constructor
    // is not.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  // The object owns the descriptor, so it must not be copied; a second destructor would close the
  // same number again.
  ~Udp() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // One datagram, or "" after 10 s.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on failure, and both end as an empty string.
    if (::poll(&p, 1, 10000) != 1) return "";
    // A longer datagram would be cut to 64 bytes; the one expected here has 12.
    char buf[64];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }

private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A loopback port that was free a moment ago.
std::uint16_t free_udp_port() { return Udp().port(); }

class SelfCheck : public DiagnosticsCommands {
protected:
  void TearDown() override {
    // The probe outlives the fixture. Left installed, it would change the firewall step of a later
    // test that expects none.
    diagnostics::set_firewall_probe({});
    DiagnosticsCommands::TearDown();
  }
  // Saves under the fixed id "pf", the one check() asks for. Ports are 32 bits wide, so a test can
  // store one that is out of range.
  void profile(const std::string& rx_ip, std::uint32_t rx_port, const std::string& tx_ip, std::uint32_t tx_port) {
    store::PublishProfile p;
    p.id = "pf";
    p.name = "现场";
    p.rx_listen_ip = rx_ip;
    p.rx_port = rx_port;
    p.tx_target_ip = tx_ip;
    p.tx_port = tx_port;
    store::upsert_profile(db(), p);
  }
  Json check() { return ok("net_selfcheck", Json{{"profileId", "pf"}}); }
};

TEST_F(SelfCheck, MissingProfileIsANormalReply) {
  // A missing profile is not an error answer: the reply is ordinary JSON with "ok" false, the
  // reason and no steps.
  EXPECT_EQ(run("net_selfcheck", Json{{"profileId", "nope"}}).data,
            R"({"error":"发布配置不存在，请先在发布面板建一个配置","ok":false,"steps":[]})");
}

TEST_F(SelfCheck, AllStepsPassAndThePollArrives) {
  // Stays open to the end of the test, so the probe packet has a receiver and can be read back
  // after the check.
  Udp box;
  const std::uint16_t rx = free_udp_port();
  // The stray spaces around both addresses must not appear in the reply.
  profile(" 127.0.0.1 ", rx, "127.0.0.1 ", box.port());
  // Stands in for the system's firewall lookup, so the step does not depend on the machine. The
  // rule name and ports given here reappear in its detail text.
  diagnostics::set_firewall_probe([] { return diagnostics::FirewallInfo{true, "Orvane 收踩端口", {6454, 6457}}; });
  Json r = check();
  const std::string rx_text = "127.0.0.1:" + std::to_string(rx);
  const std::string tx_text = "127.0.0.1:" + std::to_string(box.port());
  EXPECT_EQ(r, (Json{{"ok", true},
                     {"steps",
                      {{{"detail", rx_text + " 可以监听"}, {"key", "rx_bind"}, {"label", "收踩端口监听"}, {"ok", true}},
                       {{"detail", "已向 " + tx_text + " 发出探测包（能否收到取决于盒子是否在线/同网段）"},
                        {"key", "tx_send"},
                        {"label", "发色目标可达"},
                        {"ok", true}},
                       {{"detail", "规则「Orvane 收踩端口」已存在（UDP [6454, 6457]）"},
                        {"key", "firewall"},
                        {"label", "收踩端口放行（防火墙）"},
                        {"ok", true}}}},
                     {"target", {{"rx", rx_text}, {"tx", tx_text}}}}));
  // The length is given because the packet contains zero bytes; without it the expected string
  // would end after the 7 characters of "Art-Net".
  EXPECT_EQ(box.receive(), std::string("Art-Net\0\x00\x20\x00\x0e", 12));
}

TEST_F(SelfCheck, FailingStepsAreReportedInTheReply) {
  Udp taken;  // the receive port is in use
  // 70000 is above 65535, the largest UDP port, so sending must fail whatever the network state.
  profile("127.0.0.1", taken.port(), "127.0.0.1", 70000);
  Json r = check();
  EXPECT_EQ(r["ok"], false);
  // All three steps are reported although the first one fails. ASSERT stops the test before a
  // shorter list is indexed.
  ASSERT_EQ(r["steps"].size(), 3u);
  const std::string rx_text = "127.0.0.1:" + std::to_string(taken.port());
  EXPECT_EQ(r["steps"][0]["ok"], false);
  EXPECT_EQ(r["steps"][0]["detail"],
            rx_text + " 监听失败：被别的程序占用（正在播放时属正常），或 IP 不是本机地址");
  EXPECT_EQ(r["steps"][1]["ok"], false);
  EXPECT_TRUE(r["steps"][1]["detail"].get<std::string>().starts_with("发不出去（127.0.0.1:70000）："));
  EXPECT_EQ(r["steps"][2]["ok"], false);  // no firewall check installed
  EXPECT_EQ(r["steps"][2]["detail"], "没有放行规则：踩踏包会被系统丢掉（表现为踩了没反应、没声音）。点「一键放行」");
  // The target repeats the configured port as it stands, even though nothing can be sent to it.
  EXPECT_EQ(r["target"]["tx"], "127.0.0.1:70000");
}

}  // namespace
}  // namespace tavik::commands
