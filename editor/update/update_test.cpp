/*
 * Tests the updater from its single helpers up to full check and install runs against a local TLS
 * server. The fixture points the process-wide settings at that server, records the emitted events
 * and replaces the exit action, so an install does not end the test process. A typical test
 * publishes a signed shell script as the package, calls check() to fill the slot and then
 * install(), and looks at the events, the state file and a marker file written by the script.
 * Slot, settings and hooks are shared by the whole process, so each test has to put back what it
 * changes.
 */
#include "editor/update/update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "editor/events/sink.hpp"
#include "editor/update/http.hpp"
#include "editor/update/test_support.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::update {
namespace {

using nlohmann::json;
using testing::MinisignKey;
using testing::Reply;
using testing::TlsServer;

// A file that does not exist reads as an empty string, which lets wait_for() poll for a file that
// is yet to be written.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fails the test when nothing is thrown. Exceptions other than Error are not caught and reach the
// test framework.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// Uses the steady clock, so a change of the system time does not matter. The condition is tried
// once more after the deadline, in case it came true during the last sleep.
bool wait_for(const std::function<bool()>& cond, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Raised by the detached thread that install() starts, hence atomic. It is global because that
// thread may fire after the fixture is gone.
std::atomic<int> exits{0};

class UpdateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The server gets its own folder under the temporary workspace and makes the CA file that the
    // settings name as trusted.
    server_ = std::make_unique<TlsServer>(env_.root() / "tls");
    // The address keeps its placeholders, so the tests that use it also go through
    // expand_endpoint().
    set_config({server_->url("/api/app/update?product=qvx-editor&version={{current_version}}&arch={{arch}}&target={{target}}"),
                key_.public_line(), server_->ca_file()});
    // Without this the default action would end the test process 1.2 seconds after an install. It
    // is left in place at tear-down, so a late thread still only counts.
    set_exit_action([] { ++exits; });
    // The slot belongs to the process, so a release left by an earlier test would show up here.
    clear_pending();
    sink_ = std::make_shared<events::RecordingSink>();
    scoped_ = std::make_unique<events::ScopedSink>(sink_);
  }
  void TearDown() override {
    scoped_.reset();
    clear_pending();
    set_config({});
  }

  // Serves a release of `version` whose package is `package`, signed as given.
  void offer(const std::string& version, const std::string& package, const std::string& signature,
             bool with_length = true) {
    // The package address points back to the same server, so check() and install() both use the
    // trusted test certificate.
    json rel{{"version", version}, {"notes", "修复若干问题"}, {"url", server_->url("/dl/pkg.run")},
             {"signature", signature}};
    server_->route("/api/app/update", Reply::json(rel.dump()));
    // Without a length the download cannot know its total, and the progress events then carry
    // null.
    server_->route("/dl/pkg.run", Reply::of(200, "OK", package, with_length, "application/octet-stream"));
  }
  // Counts by path in the raw request text, so package downloads are left out while checks and
  // player queries are included.
  size_t update_requests() const {
    size_t n = 0;
    for (auto& r : server_->requests())
      if (r.find("/api/app/update") != std::string::npos) ++n;
    return n;
  }
  std::vector<json> progress() const {
    std::vector<json> out;
    for (auto& e : sink_->named(kProgressEvent)) out.push_back(json::parse(e.payload));
    return out;
  }

  // Declared first and therefore destroyed last: the server's files lie in its folder.
  lib::testing::WorkspaceEnv env_;
  MinisignKey key_;
  std::unique_ptr<TlsServer> server_;
  std::shared_ptr<events::RecordingSink> sink_;
  std::unique_ptr<events::ScopedSink> scoped_;
};

// ---- pieces ----

TEST(UpdateClassify, ByTheKindOfTheErrorNotItsWords) {
  struct Case {
    std::function<void()> fail;
    const char* message;
  } cases[] = {
      {[] { throw SignatureError("signature verification failed: x"); },
       "更新包验签失败（包被改动或不完整，已拒绝安装）：signature verification failed: x"},
      {[] { throw http::RequestError("error sending request for url (u): Operation timed out", http::Failure::Timeout); },
       "连接更新服务器超时：error sending request for url (u): Operation timed out"},
      // An address holding "verify" or "timeout" does not change the kind.
      {[] { throw http::RequestError("error sending request for url (https://h/verify/timeout): refused", http::Failure::Connect); },
       "连不上更新服务器（检查网络或域名）：error sending request for url (https://h/verify/timeout): refused"},
      {[] { throw http::RequestError("error sending request for url (u): too large", http::Failure::Other); },
       "更新失败：error sending request for url (u): too large"},
      {[] { throw Error("Download request failed with status: 404 Not Found (signature)"); },
       "更新失败：Download request failed with status: 404 Not Found (signature)"},
  };
  // Each error is thrown and caught as a plain Error reference, the way check() and install() do
  // it, which shows that the kind survives the base type.
  for (const auto& c : cases) {
    try {
      c.fail();
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(classify_error(failure_kind(e), e.message()), c.message);
    }
  }
}

TEST(UpdatePieces, StatusTextsMachineTokenAndEndpoints) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  const std::string id = "0123456789abcdef0123456789abcdef";
  // The trailing newline stands for the one in the machine id file; the token must be the same
  // without it.
  const std::string t = machine_token(id + "\n");
  // 16 hash bytes give 32 hex digits.
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t, machine_token(id));
  EXPECT_NE(t, machine_token("fedcba9876543210fedcba9876543210"));
  // The start of the raw id must not appear in the token.
  EXPECT_EQ(t.find(id.substr(0, 8)), std::string::npos);
  EXPECT_THROW(machine_token("  \n"), Error);

  // Mixes plain and percent-encoded placeholders and surrounds the address with spaces. The
  // expected x86_64 holds only for a build on that architecture.
  EXPECT_EQ(expand_endpoint(" https://up.example.com/api/app/update?v={{current_version}}&a=%7B%7Barch%7D%7D&t={{target}} "),
            "https://up.example.com/api/app/update?v=1.0.16&a=x86_64&t=linux");
  EXPECT_NE(message_of([] { expand_endpoint("http://up.example.com/x"); }).find("https"), std::string::npos);
  EXPECT_THROW(expand_endpoint("not an address"), Error);
  EXPECT_THROW(expand_endpoint("file:///etc/passwd"), Error);
}

TEST(UpdateMinisign, BothFormsVerifyAndTamperingIsRefused) {
  MinisignKey key, other;
  const std::string data = "#!/bin/sh\necho hi\n";
  // Runs the same cases for the legacy form (false) and the prehashed form (true).
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed);
    const std::string sig = key.sign(data, prehashed);
    EXPECT_NO_THROW(verify_minisign(data, sig, key.public_line()));
    // The key is accepted as a bare line or as the whole .pub text with its comment line.
    EXPECT_NO_THROW(verify_minisign(data, sig, "untrusted comment: minisign public key\n" + key.public_line() + "\n"));
    // Expects an error whose text mentions the signature, whatever was changed.
    auto refused = [&](std::string_view d, const std::string& s, const std::string& pk) {
      const std::string m = message_of([&] { verify_minisign(d, s, pk); });
      EXPECT_NE(m.find("signature"), std::string::npos) << m;
    };
    refused(data + " ", sig, key.public_line());                     // changed bytes
    refused(data.substr(0, data.size() - 1), sig, key.public_line());  // cut short
    refused(data, sig, other.public_line());                          // another key
    std::string forged = sig;
    // "timestamp:1700000000" is 20 characters long, so the text keeps its length and only the
    // trusted comment changes. The signature over the data still fits, so the global signature has
    // to catch this one.
    forged.replace(forged.find("timestamp:1700000000"), 20, "timestamp:1800000000");
    refused(data, forged, key.public_line());  // trusted comment changed
    refused(data, "garbage", key.public_line());
  }
  // A blank or comment-only key, and an empty signature line, are refused
  // with a message rather than handed to the decoder empty.
  for (const std::string pk : {"", "\n", "untrusted comment: minisign public key\n"}) {
    // The message has to name the public key, so that a setting left blank is not taken for a bad
    // package.
    const std::string m = message_of([&] { verify_minisign(data, key.sign(data, false), pk); });
    EXPECT_NE(m.find("public key"), std::string::npos) << m;
  }
  // The line that should hold the signature is empty here.
  const std::string m = message_of([&] {
    verify_minisign(data, "untrusted comment: x\n\ntrusted comment: y\nz\n", key.public_line());
  });
  EXPECT_NE(m.find("signature"), std::string::npos) << m;
}

// ---- state ----

TEST(UpdateState, DefaultsRoundTripAndView) {
  // This test uses no fixture, so it brings its own workspace to keep the state file apart.
  lib::testing::WorkspaceEnv env;
  State s = load_state();
  EXPECT_EQ(s.last_check_at, 0u);
  EXPECT_FALSE(s.pending_version);

  { std::ofstream(state_path()) << "{not json"; }
  EXPECT_EQ(load_state().last_check_at, 0u);
  { std::ofstream(state_path()) << R"({"lastCheckAt": 5, "pendingVersion": 3, "installedFrom": "1.0.1"})"; }
  s = load_state();
  // The numeric pendingVersion is dropped while its neighbours in the same file are still read.
  EXPECT_EQ(s.last_check_at, 5u);
  EXPECT_FALSE(s.pending_version);
  EXPECT_EQ(s.installed_from, "1.0.1");

  s.skipped_version = "2.0.0";
  s.endpoint_override = "  https://x.example/u  ";
  // Given out of order on purpose: the file must list at, stage, message.
  s.last_error = json{{"message", "m"}, {"stage", "check"}, {"at", 7}};
  save_state(s);
  // Compares the whole text and so pins key order, indentation and the nulls for absent values.
  // The override keeps its spaces in the file, while the view below trims it.
  EXPECT_EQ(read_file(state_path()),
            "{\n  \"lastCheckAt\": 5,\n  \"skippedVersion\": \"2.0.0\",\n  \"pendingVersion\": null,\n"
            "  \"lastError\": {\n    \"at\": 7,\n    \"stage\": \"check\",\n    \"message\": \"m\"\n  },\n"
            "  \"endpointOverride\": \"  https://x.example/u  \",\n  \"installedFrom\": \"1.0.1\"\n}");
  json v = state_view();
  EXPECT_EQ(v["endpoint"], "https://x.example/u");
  EXPECT_EQ(v["version"], "1.0.16");
  EXPECT_EQ(v["hasPending"], false);
  EXPECT_EQ(v["lastError"]["message"], "m");

  // A blank endpoint removes the override stored above.
  v = set_endpoint(std::string("   "));
  EXPECT_TRUE(v["endpoint"].is_null());
  // The skipped version keeps its spaces, since a match with a release has to be exact.
  v = skip(std::string(" 2.0.0 "));
  EXPECT_EQ(v["skippedVersion"], " 2.0.0 ");
  v = skip(std::string("  "));
  EXPECT_TRUE(v["skippedVersion"].is_null());
}

// ---- check ----

TEST_F(UpdateTest, NoReleaseThenThrottledThenForced) {
  server_->route("/api/app/update", Reply::none());
  const auto before = lib::unix_now();
  EXPECT_EQ(check(false), (json{{"checked", true}, {"hasUpdate", false}}));
  ASSERT_EQ(update_requests(), 1u);
  const std::string head = server_->requests()[0];
  // Shows the placeholders of the configured address filled in on the wire.
  EXPECT_NE(head.find("version=1.0.16&arch=x86_64&target=linux"), std::string::npos) << head;
  // Reads the file the updater tries first, so this test needs a machine with a usable
  // /etc/machine-id.
  std::ifstream mid("/etc/machine-id");
  std::string id;
  std::getline(mid, id);
  EXPECT_NE(head.find("X-Vrk-Machine: " + machine_token(id)), std::string::npos) << head;
  // The raw id must not appear anywhere in the request, only its token.
  EXPECT_EQ(head.find(id), std::string::npos);
  EXPECT_GE(load_state().last_check_at, before);

  // A second call right away is stopped by the throttle, and the unchanged request count proves
  // that the server was not asked.
  EXPECT_EQ(check(false), (json{{"checked", false}, {"throttled", true}, {"hasUpdate", false}, {"version", nullptr}}));
  EXPECT_EQ(update_requests(), 1u);
  // A forced check ignores the throttle and reaches the server again.
  check(true);
  EXPECT_EQ(update_requests(), 2u);
}

TEST_F(UpdateTest, ClockSetBackStaysThrottled) {
  State s;
  // 100000 seconds ahead of now, as after a clock was set back. Plain unsigned subtraction would
  // wrap to a huge gap and let the check through.
  s.last_check_at = lib::unix_now() + 100000;
  s.pending_version = "9.9.9";
  save_state(s);
  // After a restart the slot is empty although a version is stored.
  EXPECT_EQ(check(false), (json{{"checked", false}, {"throttled", true}, {"hasUpdate", false}, {"version", "9.9.9"}}));
  EXPECT_EQ(update_requests(), 0u);
}

TEST_F(UpdateTest, ReleaseFoundIsStoredAndSkippedOnlyOnExactMatch) {
  skip(std::string("0.9.0"));
  offer("0.9.0", "x", "sig");  // an older release is offered too
  // Version 0.9.0 is below the running 1.0.16 and is still reported, because the updater does not
  // order versions. The skip only sets a flag; the slot is filled all the same.
  EXPECT_EQ(check(false), (json{{"checked", true}, {"hasUpdate", true}, {"version", "0.9.0"}, {"notes", "修复若干问题"},
                                {"skipped", true}}));
  EXPECT_EQ(load_state().pending_version, "0.9.0");
  EXPECT_TRUE(has_pending());
  // The throttled answer takes hasUpdate from the slot, so the release found earlier is still
  // announced.
  EXPECT_EQ(check(false)["hasUpdate"], true);  // throttled, slot still full

  // With spaces around it the stored text no longer equals "0.9.0", so the release is not marked
  // as skipped.
  skip(std::string(" 0.9.0 "));
  EXPECT_EQ(check(true)["skipped"], false);

  // The running version itself is no release.
  offer("1.0.16", "x", "sig");
  EXPECT_EQ(check(true)["hasUpdate"], false);
  // An answer with the running version also empties the slot and the stored version of the earlier
  // release.
  EXPECT_FALSE(has_pending());
  EXPECT_FALSE(load_state().pending_version);
}

TEST_F(UpdateTest, FailedCheckRecordsErrorAndStillCountsAsChecked) {
  offer("2.0.0", "x", "sig");
  // Fills the slot first, so the failures that follow can be shown to leave it alone.
  check(false);
  server_->route("/api/app/update", Reply::of(500, "Internal Server Error", "oops"));
  const std::string m = message_of([] { check(true); });
  EXPECT_EQ(m, "更新失败：Check request failed with status: 500 Internal Server Error");
  State s = load_state();
  EXPECT_EQ(s.last_error->at("stage"), "check");
  // The stored message is the same text the caller got, prefix included.
  EXPECT_EQ(s.last_error->at("message"), m);
  EXPECT_EQ(s.pending_version, "2.0.0");  // kept, as is the slot
  EXPECT_TRUE(has_pending());
  EXPECT_EQ(check(false)["throttled"], true);

  // A description that is not ours is an error too.
  server_->route("/api/app/update", Reply::json(R"({"version": "2.0.0"})"));
  // Both url and signature are missing; the error names url.
  EXPECT_NE(message_of([] { check(true); }).find("missing field `url`"), std::string::npos);
  // A version that cannot be a file name is refused.
  server_->route("/api/app/update", Reply::json(R"({"version":"../x","url":"https://a/b","signature":"s"})"));
  // "../x" contains a slash and would lead out of the package folder.
  EXPECT_NE(message_of([] { check(true); }).find("unusable version"), std::string::npos);
}

TEST_F(UpdateTest, SetUpFailuresLeaveTheStateAlone) {
  set_endpoint(std::string("  http://127.0.0.1:1/api  "));
  // The message shows the address without the spaces it was set with. A scheme other than https is
  // refused before any connection is made.
  EXPECT_EQ(message_of([] { check(true); }),
            "更新源地址无效（http://127.0.0.1:1/api）：unsupported scheme `http`: the update address must be https");
  set_endpoint(std::nullopt);
  set_config({"", key_.public_line(), server_->ca_file()});
  EXPECT_EQ(message_of([] { check(true); }), "初始化更新检查失败：未配置更新源");
  // An override works without a configured address, but the key is still needed.
  set_endpoint(server_->url("/api/app/update"));
  server_->route("/api/app/update", Reply::none());
  // The configured address is still empty here, so this check succeeds through the override alone.
  EXPECT_EQ(check(true)["checked"], true);
  set_config({"", "", server_->ca_file()});
  EXPECT_EQ(message_of([] { check(true); }), "初始化更新检查失败：未配置更新包公钥");
  // Only the one check with complete settings reached the server.
  EXPECT_EQ(update_requests(), 1u);
  // Set-up errors are thrown without being stored, unlike errors of the request itself.
  EXPECT_FALSE(load_state().last_error);
}

TEST_F(UpdateTest, UnreachableServiceAndUntrustedCertificate) {
  // Nothing is expected to listen on port 1, so the connection is refused. The second address
  // contains "verify" and "signature" to show that such words do not change the kind of the error.
  for (const char* endpoint : {"https://127.0.0.1:1/api/app/update", "https://127.0.0.1:1/verify/signature"}) {
    set_endpoint(std::string(endpoint));
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(message_of([] { check(true); }).rfind("连不上更新服务器（检查网络或域名）：", 0), 0u) << endpoint;
  }
  set_endpoint(std::nullopt);
  // An empty CA file means the system's trust store, which does not know the test certificate. The
  // failed handshake is expected as a connect failure.
  set_config({config().endpoint, key_.public_line(), ""});  // the test certificate is not trusted
  EXPECT_NE(message_of([] { check(true); }).rfind("连不上更新服务器（检查网络或域名）：", 0), std::string::npos);
  EXPECT_EQ(update_requests(), 0u);
}

// ---- install ----

TEST_F(UpdateTest, GoodSignatureInstallsWithProgress) {
  // The flag also picks the signature form: with a length the package is signed prehashed, without
  // one in the legacy form. Two rounds thus cover both.
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length);
    sink_->clear();
    // A separate marker per round, so the first script's output cannot satisfy the second.
    const auto marker = env_.root() / (with_length ? "m1" : "m2");
    // The package is a script that writes its arguments to the marker, which proves that it ran
    // and which flag it got.
    const std::string script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n";
    offer("2.0.0", script, key_.sign(script, with_length), with_length);
    std::atomic<int> stopped{0};
    set_before_install([&] { ++stopped; });
    check(true);
    const int exits_before = exits.load();
    {
      log::Capture lines;
      EXPECT_EQ(install(), (json{{"installed", true}, {"version", "2.0.0"}}));
      // Stopped before the download and again when the installer takes over.
      EXPECT_NE(lines.out().find("[update] 安装器已接管，先停仿真（释放 UDP 端口）\n"), std::string::npos) << lines.out();
    }
    // The action refers to the local counter, so it has to be removed before the round ends.
    set_before_install(nullptr);
    // Once before the download and once more before the installer starts.
    EXPECT_EQ(stopped.load(), 2);

    // The installer runs on its own after install() has returned, so its output has to be waited
    // for.
    ASSERT_TRUE(wait_for([&] { return read_file(marker) == "--silent\n"; })) << read_file(marker);
    // The exit action fires 1.2 seconds after the start. Comparing with the count taken before
    // keeps the rounds apart.
    EXPECT_TRUE(wait_for([&] { return exits.load() == exits_before + 1; }));
    const auto ev = progress();
    // At least started, one progress event and installed; how many progress events there are
    // depends on how the data arrives.
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front(), (json{{"event", "started"}, {"version", "2.0.0"}}));
    EXPECT_EQ(ev.back(), (json{{"event", "installed"}, {"version", "2.0.0"}}));
    // The event just before installed must report the full size, whether or not the total was
    // known.
    const json& last = ev[ev.size() - 2];
    EXPECT_EQ(last["event"], "progress");
    EXPECT_EQ(last["downloaded"], script.size());
    EXPECT_EQ(last["total"], with_length ? json(script.size()) : json(nullptr));
    State s = load_state();
    EXPECT_EQ(s.installed_from, "2.0.0");
    EXPECT_FALSE(s.pending_version);
    EXPECT_FALSE(has_pending());
  }
}

TEST_F(UpdateTest, BadSignatureIsRefusedAndEmptiesTheSlot) {
  const auto marker = env_.root() / "marker";
  const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  MinisignKey other;
  // Signed with a key that is not the configured one, so download and format are fine and only the
  // verification fails.
  offer("2.0.0", script, other.sign(script, true));
  check(true);
  const std::string m = message_of([] { install(); });
  EXPECT_EQ(m.rfind("更新包验签失败（包被改动或不完整，已拒绝安装）：", 0), 0u) << m;
  State s = load_state();
  EXPECT_EQ(s.last_error->at("stage"), "install");
  EXPECT_EQ(s.last_error->at("message"), m);
  // The stored version survives the refusal although the slot is empty.
  EXPECT_EQ(s.pending_version, "2.0.0");
  EXPECT_FALSE(s.installed_from);
  EXPECT_EQ(progress().back(), (json{{"event", "failed"}, {"message", m}}));
  // The first attempt used up the release, so a second one finds nothing until the next check.
  EXPECT_EQ(message_of([] { install(); }), "还没有检查到可安装的更新");
  // Gives a script started by mistake time to create the marker before its absence is tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A download the service refuses.
  offer("2.0.0", script, key_.sign(script, false));
  server_->route("/dl/pkg.run", Reply::of(404, "Not Found", ""));
  // The refused install emptied the slot, so a new check is needed before the next attempt.
  check(true);
  EXPECT_EQ(message_of([] { install(); }), "更新失败：Download request failed with status: 404 Not Found");
}

// ---- stage player ----

TEST_F(UpdateTest, PlayerLatest) {
  // The unknown key x must not disturb the read, nor appear in the result.
  server_->route("/api/app/update", Reply::json(R"({"version":"3.1.0","url":"https://d.example/p.exe","x":1})"));
  EXPECT_EQ(player_latest(), (json{{"url", "https://d.example/p.exe"}, {"version", "3.1.0"}}));
  // The closing space is the one before the HTTP version, so nothing may follow the target in the
  // query.
  EXPECT_NE(server_->requests().back().find("GET /api/app/update?product=qvx-player&version=0.0.0&arch=x86_64&target=windows "),
            std::string::npos);
  // Unlike a check, the player query does not identify the machine.
  EXPECT_EQ(server_->requests().back().find("X-Vrk-Machine"), std::string::npos);

  struct Case {
    Reply reply;
    std::string message;
  } cases[] = {
      {Reply::json(R"({"version":"","url":"https://d.example/p.exe"})"), "后台没有返回播放器版本"},
      {Reply::json(R"({"version":3,"url":"https://d.example/p.exe"})"), "后台没有返回播放器版本"},
      {Reply::json(R"({"version":"3.1.0"})"), "后台没有返回播放器版本"},
      {Reply::of(503, "Service Unavailable", ""), "后台返回 HTTP 503 Service Unavailable"},
  };
  // An empty, a non-string and a missing field share one message, while an HTTP failure is told by
  // its status.
  for (auto& c : cases) {
    server_->route("/api/app/update", c.reply);
    EXPECT_EQ(message_of([] { player_latest(); }), c.message);
  }
  server_->route("/api/app/update", Reply::json("{oops"));
  // Only the prefix is compared, since the rest is the JSON parser's own text.
  EXPECT_EQ(message_of([] { player_latest(); }).rfind("响应解析失败：", 0), 0u);
}

TEST_F(UpdateTest, PlayerLatestGivesUpAfterEightSeconds) {
  // The server accepts the request but sends no answer, so only the time limit of the query can
  // end the call.
  server_->route("/api/app/update", Reply::silent());
  const auto start = std::chrono::steady_clock::now();
  const std::string m = message_of([] { player_latest(); });
  EXPECT_EQ(m.rfind("查询播放器最新版失败：", 0), 0u) << m;
  EXPECT_NE(m.find("timed out"), std::string::npos) << m;
  // The limit is 8000 ms; 7500 leaves some slack for timing. No upper bound is tested, so a slow
  // machine does not fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7500));
}

}  // namespace
}  // namespace tavik::update
