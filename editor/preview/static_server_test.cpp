/*
 * Drives the static preview server over real loopback sockets and compares its answers byte for
 * byte, then checks the parts behind it: the event bus, the server slot, the input map made from
 * project.json and the shared hold on its text. The fixture writes a small project, starts the
 * server on it and keeps the server pointer, because the slot is empty once the preview is
 * stopped. Event ids run on through the whole process, so tests count from the id they read first
 * and not from zero. Stopping only tells a server to end; waiting on the kept pointer shows that
 * it did.
 */
#include "editor/preview/static_server.hpp"

#include "common/log.hpp"
#include "editor/preview/test_support.hpp"
#include "editor/stage/env.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tavik::stage_project;
using namespace tavik::stage_project::testing;
using namespace std::chrono_literals;
using tavik::http::RawClient;
using tavik::http::round_trip;

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

// Every test of this fixture gets a fresh project folder and its own server, so a test may delete
// files or stop the server without disturbing the next one.
class StaticPreviewServer : public ::testing::Test {
protected:
  void SetUp() override {
    put(dir / "index.html", "<html><body>a</body><!-- x --></BODY></html>");
    put(dir / "nobody.html", "<p>x</p>");
    put(dir / "page.htm", "<body>h</body>");
    // Two bytes that are never valid in UTF-8, to show that a page passes through without being
    // decoded and written again.
    put(dir / "bytes.html", "<body>\xff\xfe</body>");
    put(dir / "b.txt", "bee");
    put(dir / "a" / "keep.txt", "k");
    // The length is given because the literal starts with a NUL byte; without it the string would
    // be empty.
    put(dir / "data.bin", std::string("\0\1\2", 3));
    // The folder name begins with "sdk" but is not "sdk", so a route that matched on the bare
    // prefix would take this request by mistake.
    put(dir / "sdkx" / "y.txt", "not the sdk");
    put(dir / "src" / "main.ts", "const x: number = 1;");
    // Its presence makes a request for a .ts file answer with a script that throws; one test
    // removes it again.
    put(dir / "vite.config.ts", "export default {};");
    // Mixes good and bad declarations. For "pad" only modules 1 and 2 and channel "a" count,
    // giving pad.1.a and pad.2.a; the text "x", the -1 and the empty channel are dropped. "btn"
    // has no modules, so its keys are btn.b and btn.c, and the capability 7 is no text and becomes
    // "unknown". The device with the empty id and the one without inputs add nothing.
    put(dir / "project.json", R"({"devices":[
      {"id":"pad","modules":[1,2,"x",-1],"inputs":[{"channel":"a","capabilities":["press"],"name":"A"},{"channel":""}]},
      {"id":"btn","inputs":[{"channel":"b","capabilities":[7]},{"channel":"c","name":{"zh":"丙"}}]},
      {"id":"","inputs":[{"channel":"z"}]},
      {"id":"noinputs"}]})");
    put(outside / "secret.txt", "secret");
    // A link inside the project whose target lies outside it; the request for it must answer 404.
    std::filesystem::create_symlink(outside / "secret.txt", dir / "link.txt");
    port = start_static_preview(dir.path());
    // Shared ownership keeps the server object alive after the slot lets go of it, which TearDown
    // needs for its wait.
    server = static_preview()->server;
  }
  void TearDown() override {
    stop_static_preview();
    // The wait comes after the stop, as nothing else ends the server; it fails the test if the
    // server is still running after 20 seconds.
    EXPECT_TRUE(server->wait(20s));
  }
  // The first line carries method and path without the version, such as "POST /api/input";
  // http_req adds the rest.
  std::string get(std::string_view first_line, std::string_view extra = "", std::string_view body = "") {
    return round_trip(port, http_req(port, first_line, extra, body));
  }

  // Two separate folders, so that "outside" is not below the root that is served.
  TempDir dir, outside;
  std::uint16_t port = 0;
  std::shared_ptr<tavik::http::Server> server;
};

}  // namespace

TEST_F(StaticPreviewServer, AnswersByteForByte) {
  const std::string& agent = preview_agent_script();
  // A lambda called on the spot. The path in the message is the one that was requested, with %61
  // left as it is, although the file is found under the decoded name main.ts.
  const std::string ts_error = [](std::string path) {
    return "throw new Error('[Tavik预览] 静态预览跑不了 TypeScript（" + path +
           "）。这个工程要用 Vite 预览：在预览区点「启用 Vite 预览」，或先在工程目录 npm install 再重新预览。')";
  }("/src/m%61in.ts");
  const std::string not_found = preview_answer("404 Not Found", kText, "not found");
  struct Case {
    std::string request, answer;
  };
  // Each request stands beside its whole expected answer. Paths with a ".." step are refused even
  // where they would end inside the project, plain or percent-encoded. In index.html the agent
  // script goes before the last closing body tag, found without regard to case: after the comment,
  // before </BODY>. A page without that tag gets the script at its end, and a .htm page gets none.
  // HEAD must report the length with the script included. The input route rejects text that is no
  // JSON, while the output route accepts it.
  const Case cases[] = {
      {http_req(port, "GET /api/health"),
       preview_answer("200 OK", "application/json; charset=utf-8", R"({"mode":"editor-preview","ok":true})")},
      // HEAD is served by the file branch only.
      {http_req(port, "HEAD /api/health"), preview_answer("404 Not Found", kText, "not found", true)},
      {http_req(port, "GET /b.txt?x=1"), preview_answer("200 OK", kText, "bee")},
      {http_req(port, "HEAD /b.txt"), preview_answer("200 OK", kText, "bee", true)},
      {http_req(port, "GET /a/../b.txt"), not_found},
      {http_req(port, "GET /a/%2e%2E/b.txt"), not_found},
      {http_req(port, "GET /link.txt"), not_found},
      {http_req(port, "GET /b.txt%00.png"), not_found},
      {http_req(port, "GET /missing.txt"), not_found},
      {http_req(port, "GET /data.bin"), preview_answer("200 OK", "application/octet-stream", std::string("\0\1\2", 3))},
      {http_req(port, "GET /sdkx/y.txt"), preview_answer("200 OK", kText, "not the sdk")},
      {http_req(port, "GET /src/m%61in.ts"), preview_answer("200 OK", "text/javascript; charset=utf-8", ts_error)},
      {http_req(port, "GET /"),
       preview_answer("200 OK", "text/html; charset=utf-8", "<html><body>a</body><!-- x -->" + agent + "</BODY></html>")},
      {http_req(port, "HEAD /"),
       preview_answer("200 OK", "text/html; charset=utf-8", "<html><body>a</body><!-- x -->" + agent + "</BODY></html>",
                      true)},
      {http_req(port, "GET /nobody.html"), preview_answer("200 OK", "text/html; charset=utf-8", "<p>x</p>" + agent)},
      // A page is sent as stored: bytes that are no UTF-8 are left to the browser.
      {http_req(port, "GET /bytes.html"),
       preview_answer("200 OK", "text/html; charset=utf-8", "<body>\xff\xfe" + agent + "</body>")},
      {http_req(port, "GET /page.htm"), preview_answer("200 OK", "text/html; charset=utf-8", "<body>h</body>")},
      {http_req(port, "OPTIONS /whatever"), preview_answer("204 No Content", kText, "")},
      {http_req(port, "PUT /b.txt"), preview_answer("405 Method Not Allowed", kText, "method not allowed")},
      {http_req(port, "POST /b.txt"), preview_answer("405 Method Not Allowed", kText, "method not allowed")},
      {http_req(port, "get /b.txt"), preview_answer("405 Method Not Allowed", kText, "method not allowed")},
      {http_req(port, "POST /api/input", "", "nope"), preview_answer("400 Bad Request", kText, "invalid json")},
      // A blank before the colon: a header line that does not read.
      {"POST /api/input HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length : 7\r\n\r\n{\"a\":1}",
       preview_answer("400 Bad Request", kText, "malformed header line")},
      // Heads are read as the MCP server reads them: what it refuses is refused here too.
      {"GET /api/health HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(port) + "\n\n",
       preview_answer("400 Bad Request", kText, "malformed request head: lone CR or LF")},
      {http_req(port, "GET /api/health", "X-A: a\nOrigin: http://localhost:5173\r\n"),
       preview_answer("400 Bad Request", kText, "malformed request head: lone CR or LF")},
      {http_req(port, "GET /api/health", "Host: evil.example:1\r\n"),
       preview_answer("400 Bad Request", kText, "duplicate Host header")},
      {http_req(port, "GET /api/health", "Origin: http://localhost:5173\r\nOrigin: http://evil.example\r\n"),
       preview_answer("400 Bad Request", kText, "duplicate Origin header")},
      {http_req(port, "POST /api/input", "Content-Length: abc\r\n"),
       preview_answer("400 Bad Request", kText, "malformed Content-Length")},
      // Text after a NUL byte is part of the body, which is then no JSON.
      {http_req(port, "POST /api/input", "", std::string("{\"a\":1}\0{\"b\"", 12)),
       preview_answer("400 Bad Request", kText, "invalid json")},
      {http_req(port, "POST /api/device/input", "", "[1]"), preview_answer("204 No Content", kText, "")},
      {http_req(port, "POST /api/output", "", "not json"), preview_answer("204 No Content", kText, "")},
      {http_req(port, "POST /api/view", "", "{}"), preview_answer("204 No Content", kText, "")},
      {"GET /api/health HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n",
       preview_answer("403 Forbidden", kText, "forbidden")},
      {http_req(port, "GET /api/health", "Origin: http://evil.example\r\n"), preview_answer("403 Forbidden", kText, "forbidden")},
      {http_req(port, "GET /api/health", "Origin: http://localhost:5173\r\n"),
       preview_answer("200 OK", "application/json; charset=utf-8", R"({"mode":"editor-preview","ok":true})")},
      // A head past 128 KiB without its end: dropped without an answer.
      {"GET / HTTP/1.1\r\nX: " + std::string(140000, 'a'), ""},
  };
  // The failure text shows only the first 200 characters, since the last request is longer than
  // 140000 bytes.
  for (const auto& c : cases) EXPECT_EQ(round_trip(port, c.request), c.answer) << c.request.substr(0, 200);

  // Runs only where an SDK folder with a package.json is found. The file's content depends on that
  // folder, so just the start of the answer is compared; rfind with position 0 is a test for a
  // prefix.
  if (auto sdk = sdk_dir(); sdk && std::filesystem::is_regular_file(*sdk / "package.json")) {
    std::string r = get("GET /sdk/package.json");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n", 0), 0u) << r;
  }
}

// The server is already running when the configuration is removed, so the choice between the
// throwing script and the stored file has to be made per request and not once at the start.
TEST_F(StaticPreviewServer, WithoutViteConfigTypeScriptIsAPlainFile) {
  std::filesystem::remove(dir / "vite.config.ts");
  EXPECT_EQ(get("GET /src/main.ts"), preview_answer("200 OK", "application/octet-stream", "const x: number = 1;"));
}

// Follows two listeners that connect at different times: each gets the head and one ready event,
// then just the events pushed after it connected, in order and without repeats.
TEST_F(StaticPreviewServer, EventStreamSendsReadyThenLaterEventsOnce) {
  RawClient first(port);
  first.send(http_req(port, "GET /api/events"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
      "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  // Guards the literal against a slip: 17 + 48 + 25 + 24 + 32 bytes of header lines and 2 for the
  // empty line.
  EXPECT_EQ(head.size(), 148u);
  // The keys come in sorted order, not in the order of project.json, so "btn" stands before "pad".
  // A missing name is written as null, and a name given per language is passed on as the object it
  // is.
  const std::string ready =
      R"(event: ready)" "\n" R"(data: {"inputs":{"btn.b":{"available":true,"capability":"unknown","name":null},)"
      R"("btn.c":{"available":true,"capability":"unknown","name":{"zh":"丙"}},)"
      R"("pad.1.a":{"available":true,"capability":"press","name":"A"},)"
      R"("pad.2.a":{"available":true,"capability":"press","name":"A"}}})" "\n\n";
  // The head ends in CR LF CR LF, which holds no two line feeds in a row, so this match can only
  // be the end of the first event.
  ASSERT_TRUE(first.read_until("\n\n", 20s));
  ASSERT_TRUE(first.read_until(ready, 20s)) << first.received();
  EXPECT_EQ(first.received(), head + ready);

  EXPECT_EQ(get("POST /api/input", "", R"({"a":1})"), preview_answer("204 No Content", kText, ""));
  // Searching from this offset keeps the closing braces of the ready event from matching as the
  // end of the input event.
  const std::size_t after_ready = head.size() + ready.size();
  ASSERT_TRUE(first.read_until("}\n\n", 20s, after_ready)) << first.received();
  {
    // {"a":1,"t":<milliseconds since 1970>}
    const std::string ev = first.received().substr(after_ready);
    // The time follows "a" because keys are written sorted, so everything before its digits is
    // fixed text.
    const std::string prefix = "event: input\ndata: {\"a\":1,\"t\":";
    ASSERT_EQ(ev.rfind(prefix, 0), 0u) << ev;
    // Cuts off the known prefix and the three closing characters, a brace and two line feeds,
    // which leaves the digits.
    const std::string t = ev.substr(prefix.size(), ev.size() - prefix.size() - 3);
    EXPECT_EQ(ev.substr(ev.size() - 3), "}\n\n");
    // The bound has 13 digits, so a time given in seconds, with 10 digits, would fail here.
    EXPECT_GE(std::stoull(t), 1600000000000ull) << t;
  }

  // A listener that connects now does not see the earlier input.
  RawClient second(port);
  second.send(http_req(port, "GET /api/events"));
  // Waiting for the ready event makes sure the second listener is connected before the next events
  // are pushed.
  ASSERT_TRUE(second.read_until(ready, 20s));
  {
    // Opened just around this request, so the captured text is the one line for this output. It is
    // compared as soon as the answer is back, so the line has to be logged before the answer is
    // complete.
    tavik::log::Capture cap;
    EXPECT_EQ(get("POST /api/output", "", R"({"led":"on"})"), preview_answer("204 No Content", kText, ""));
    EXPECT_EQ(cap.out(), "[preview:output] {\"led\":\"on\"}\n");
  }
  EXPECT_EQ(get("POST /api/device/input", "", "[1]"), preview_answer("204 No Content", kText, ""));
  const std::string output = "event: output\ndata: {\"led\":\"on\"}\n\n";
  // An input that is an array has no place for a "t" key and goes out as it came.
  const std::string arr = "event: input\ndata: [1]\n\n";
  // Looking for both events as one string checks their order and that nothing stands between them.
  ASSERT_TRUE(first.read_until(output + arr, 20s)) << first.received();
  ASSERT_TRUE(second.read_until(output + arr, 20s)) << second.received();
  EXPECT_EQ(second.received().find("\"a\":1"), std::string::npos);
  // Each event exactly once.
  auto count = [](const std::string& s, const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character after each hit, so a second copy right behind the first would be
    // counted too.
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(first.received(), "event: input\ndata: {\"a\":1"), 1u);
  EXPECT_EQ(count(first.received(), output), 1u);

  // Stopping the server ends the streams.
  stop_static_preview();
  // Reading to the end only finishes when the server closes the connection, so the stop must come
  // first. TearDown then stops an empty slot and waits on the kept pointer.
  first.read_all(20s);
  second.read_all(20s);
  EXPECT_TRUE(first.closed());
  EXPECT_TRUE(second.closed());
}

// With 501 pushes into room for 500, the first one, id before + 1, falls out. What stays runs from
// before + 2 to before + 501, whose payload is i = 500; anything left by earlier tests is pushed
// out as well.
TEST(PreviewEventBus, KeepsTheNewest500InIdOrder) {
  const std::uint64_t before = preview_event_counter();
  for (int i = 0; i < 501; ++i) push_preview_event("input", nlohmann::json{{"i", i}});
  auto all = preview_events_after(0);
  ASSERT_EQ(all.size(), kPreviewEventCap);
  EXPECT_EQ(all.front().id, before + 2);
  EXPECT_EQ(all.back().id, before + 501);
  EXPECT_EQ(all.back().text, "event: input\ndata: {\"i\":500}\n\n");
  // Strictly above before + 499 there are two ids, before + 500 and before + 501.
  EXPECT_EQ(preview_events_after(before + 499).size(), 2u);
}

TEST(PreviewEventBus, ConcurrentPushesNeverSkipAnId) {
  // Readers copy "everything above the last id seen"; with ids taken and
  // events appended together no id is ever missed.
  const std::uint64_t start = preview_event_counter();
  std::atomic<bool> done{false};
  // Touched by the reader thread alone until it is joined, so it needs no lock.
  std::vector<std::uint64_t> seen;
  std::thread reader([&] {
    std::uint64_t last = start;
    while (true) {
      // The flag is read before the copy. If it is already set, all writers have ended, so this
      // last pass sees every event; reading it after the copy could miss events pushed in between.
      bool finished = done.load();
      for (const auto& e : preview_events_after(last)) {
        seen.push_back(e.id);
        last = e.id;
      }
      if (finished) break;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([] {
      // Four writers with 100 events each make 400, below the cap of 500, so a slow reader loses
      // nothing to the bus dropping old events.
      for (int i = 0; i < 100; ++i) push_preview_event("output", nlohmann::json(i));
    });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined; the reader's last pass relies on that.
  done = true;
  reader.join();
  ASSERT_EQ(seen.size(), 400u);
  // The ids must be start + 1 to start + 400 without a gap or repeat, in the order in which they
  // were read.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], start + 1 + i);
}

TEST(StaticPreviewSlot, StartReplacesAndStopEmpties) {
  TempDir a, b;
  auto p1 = start_static_preview(a.path());
  // Kept so the first server can still be waited for after the second start has taken its place in
  // the slot.
  auto s1 = static_preview()->server;
  auto p2 = start_static_preview(b.path());
  auto s2 = static_preview()->server;
  EXPECT_TRUE(s1->wait(20s));  // the first was told to stop
  EXPECT_EQ(static_preview()->root, b.path());
  EXPECT_EQ(static_preview()->port, p2);
  (void)p1;
  stop_static_preview();
  EXPECT_FALSE(static_preview().has_value());
  // The slot is empty by now, so the second server, too, is reached through a kept pointer.
  EXPECT_TRUE(s2->wait(20s));
}

TEST(PreviewInputsMap, BoundsWhatADeviceMayDeclare) {
  // Writes 0 to n - 1 with commas, so numbers(3) gives 0,1,2 for use inside a JSON array.
  auto numbers = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
    return s;
  };
  // Writes n input objects with channels c0, c1 and so on. The separator is made a std::string
  // first, because two plain literals cannot be joined with +.
  auto channels = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"channel":"c)" + std::to_string(i) + "\"}";
    return s;
  };
  struct Case {
    std::string project;
    // The most entries the map may have; for the large maps at least nine tenths of it must be
    // there too.
    std::size_t entries;
    const char* warning;
  };
  // A map has one entry per module and input, so size comes from a product: 1000 modules and 1000
  // inputs would make a million entries. Where the text bound decides, the expected count is that
  // bound divided by the size of one entry.
  const Case cases[] = {
      // Too many module numbers or inputs: that device is left out, the others stay.
      {R"({"devices":[{"id":"big","modules":[)" + numbers(2000) + R"(],"inputs":[{"channel":"c"}]},)"
       R"({"id":"ok","modules":[0],"inputs":[{"channel":"c"}]}]})",
       1, "模块号太多"},
      {R"({"devices":[{"id":"big","inputs":[)" + channels(5000) + R"(]},{"id":"ok","inputs":[{"channel":"c"}]}]})", 1,
       "输入太多"},
      // 1000 modules × 1000 inputs from a project file of a few tens of KB:
      // the map stops at its entry bound.
      {R"({"devices":[{"id":"d","modules":[)" + numbers(1000) + R"(],"inputs":[)" + channels(1000) + "]}]}",
       kMaxPreviewInputEntries, "预览输入表过大"},
      // Long names: the map stops at its text bound.
      {R"({"devices":[{"id":"d","modules":[)" + numbers(1000) + R"(],"inputs":[{"channel":"c","name":")" +
           std::string(20000, 'n') + R"("}]}]})",
       kMaxPreviewInputsText / 20000, "预览输入表过大"},
      // A 14 KB file: an id of 1680 × U+0001 is written as 1680 × "\u0001",
      // six times its own size; the bound counts what is written.
      {R"({"devices":[{"id":")" + [] {
         // The doubled backslash puts the six characters of the JSON escape into the file. One
         // entry is then 1680 × 6 = 10080 bytes of id plus about 60 for the rest, and 1024 modules
         // with 8 inputs would ask for 8192 of them.
         std::string s;
         for (int i = 0; i < 1680; ++i) s += "\\u0001";
         return s;
       }() + R"(","modules":[)" + numbers(1024) +
           R"(],"inputs":[)" + channels(8) + "]}]}",
       kMaxPreviewInputsText / (1680 * 6 + 60), "预览输入表过大"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir / "project.json", c.project);
    // Capturing starts before the map is built, because the warning is logged during that call.
    tavik::log::Capture cap;
    const auto text = preview_inputs_text(dir.path());
    EXPECT_LE(text->size(), kMaxPreviewInputsText);
    const auto map = nlohmann::json::parse(*text);
    // In the cases that expect one entry, the entry must belong to the device "ok" and not to the
    // one that was too big.
    if (c.entries == 1 && !map.empty()) {
      EXPECT_EQ(map.begin().key().rfind("ok.", 0), 0u) << map.begin().key();
    }
    EXPECT_LE(map.size(), c.entries);
    // Below the bound by up to a tenth is accepted, since the divisors above only estimate the
    // size of an entry; this still catches a map that is cut far too early.
    EXPECT_GE(map.size(), c.entries * 9 / 10);
    EXPECT_NE(cap.err().find(c.warning), std::string::npos) << cap.err();
  }
}

TEST(PreviewInputsMap, BuiltOncePerChangeOfProjectJson) {
  TempDir dir;
  put(dir / "project.json", R"({"devices":[{"id":"d","inputs":[{"channel":"a"}]}]})");
  const auto first = preview_inputs_text(dir.path());
  EXPECT_EQ(*first, R"({"d.a":{"available":true,"capability":"unknown","name":null}})");
  // The same pointer, not just equal text, shows that the second call reused the first result.
  EXPECT_EQ(preview_inputs_text(dir.path()).get(), first.get());
  // The new channel name is one character longer, so the size of the file changes together with
  // its content.
  put(dir / "project.json", R"({"devices":[{"id":"d","inputs":[{"channel":"bb"}]}]})");
  const auto second = preview_inputs_text(dir.path());
  // The first text is still held here, so its address cannot have been given to the second one.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*second, R"({"d.bb":{"available":true,"capability":"unknown","name":null}})");
  std::filesystem::remove(dir / "project.json");
  // A missing project.json gives an empty map, and the text cached from the deleted file is not
  // served again.
  EXPECT_EQ(*preview_inputs_text(dir.path()), "{}");
}

TEST(PreviewInputsMap, KeysAreWrittenAsJsonWritesThem) {
  TempDir dir;
  // Holds a quote, a backslash, two control characters and a character outside ASCII, each of
  // which could break a key pasted into JSON without escaping.
  const std::string id = std::string("q\"b\\\x01\x1f") + "键";
  put(dir / "project.json", nlohmann::json{{"devices",
                                            {{{"id", id},
                                              {"modules", {2, 10}},
                                              {"inputs", {{{"channel", "c\"\n"}, {"name", "名\t"}}}}},
                                             {{"id", "a"}, {"inputs", {{{"channel", "\x7f"}, {"capabilities", {"x"}}}}}}}}}
                                    .dump());
  // Built with the JSON library, which sorts its keys as text: ".10." comes before ".2.", although
  // the project lists module 2 first.
  nlohmann::json expected = nlohmann::json::object();
  const nlohmann::json plain = {{"available", true}, {"capability", "unknown"}, {"name", "名\t"}};
  expected[id + ".2.c\"\n"] = plain;
  expected[id + ".10.c\"\n"] = plain;
  // The byte 0x7F lies above the control characters that the library escapes by default, so it is
  // expected unescaped.
  expected["a.\x7f"] = {{"available", true}, {"capability", "x"}, {"name", nullptr}};
  EXPECT_EQ(*preview_inputs_text(dir.path()), expected.dump());
}

TEST(PreviewReadyHold, StreamsTogetherHoldABoundedText) {
  // One byte short of the largest allowed text. Three of them come to 3 × max - 3 bytes, and the
  // two bytes of the small "{}" below still fit beside them.
  auto text = [](char c) { return std::make_shared<const std::string>(kMaxPreviewInputsText - 1, c); };
  const auto a = text('a'), b = text('b'), c = text('c'), d = text('d');
  {
    PreviewReadyHold ha(a), hb(b), hc(c);
    ASSERT_TRUE(ha && hb && hc);
    // A fourth distinct text passes the bound; the same text again is
    // shared, not counted twice.
    EXPECT_FALSE(PreviewReadyHold(d));
    // Uses the same shared pointer as the first hold, which is still alive, so it adds nothing to
    // the total.
    PreviewReadyHold again(a);
    EXPECT_TRUE(again);
    EXPECT_EQ(again.text().size(), a->size());
    {
      PreviewReadyHold small(std::make_shared<const std::string>("{}"));
      EXPECT_TRUE(small);
    }
  }
  // Given back when the streams are done with them.
  PreviewReadyHold ha(a), hb(b), hd(d);
  // The text d was refused while a, b and c were held; it fits now because the end of the block
  // released all of them.
  EXPECT_TRUE(ha && hb && hd);
}
