#pragma once
// Test helpers of the MCP server: a server state whose editor project the
// test sets, a small stage project, a host that records events, and calls
// of tools as the dispatcher makes them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "editor/mcp/rpc.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_mcp::testing {

using stage_project::testing::put;
using stage_project::testing::slurp;
using stage_project::testing::TempDir;

// Records events; captures give a fixed 3 × 2 picture unless `capture` is set.
// A page listens for every event unless `listening` is false; `on_emit`
// plays the front end's part.
class FakeHost : public AppHost {
public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mu);
      if (fail_emit) throw Error("sink gone");
      events.push_back({std::string(event), payload});
    }
    if (on_emit) on_emit(event, payload);
  }
  std::optional<std::string> missing_listener(std::string_view event) override {
    if (listening) return std::nullopt;
    return "no page listens for " + std::string(event);
  }
  Capture capture_main_window() override {
    if (capture) return capture();
    Capture c;
    c.width = 3;
    c.height = 2;
    for (int i = 0; i < 6; ++i) c.pixels += std::string{char(i), char(10 + i), char(20 + i), char(0xff)};
    return c;
  }
  std::mutex mu;
  bool fail_emit = false;
  bool listening = true;
  std::function<void(std::string_view, const nlohmann::json&)> on_emit;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::function<Capture()> capture;
};

struct Harness {
  std::shared_ptr<McpServerState> state = std::make_shared<McpServerState>();
  std::shared_ptr<std::optional<std::string>> editor = std::make_shared<std::optional<std::string>>();

  explicit Harness(std::shared_ptr<AppHost> app = nullptr) {
    state->app = std::move(app);
    auto e = editor;
    state->current_project = [e] { return *e; };
  }

  // The tool payload of a tools/call, and whether it was an error.
  struct Outcome {
    bool is_error = false;
    nlohmann::json payload;
  };
  Outcome tool(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json msg{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", args}}}};
    auto answer = dispatch(*state, msg);
    Outcome o;
    if (!answer) {
      ADD_FAILURE() << "no answer";
      return o;
    }
    const auto& r = (*answer)["result"];
    o.is_error = r["isError"].get<bool>();
    o.payload = nlohmann::json::parse(r["content"][0]["text"].get<std::string>());
    return o;
  }
  nlohmann::json data(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto o = tool(name, args);
    EXPECT_FALSE(o.is_error) << name << ": " << o.payload.dump();
    return o.payload["data"];
  }
  std::string error(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto o = tool(name, args);
    EXPECT_TRUE(o.is_error) << name << ": " << o.payload.dump();
    return o.payload.value("error", "");
  }
};

// A stage project with two screens, two stage screens holding 3 objects,
// two devices and a source file.
inline void make_project(const std::filesystem::path& dir, const std::string& name = "舞台") {
  put(dir / "project.json", nlohmann::json{{"name", name},
                                           {"design", {{"width", 1920}, {"height", 1080}}},
                                           {"screens",
                                            {{{"id", "main"}, {"title", "主屏"}, {"entry", "screens/main.html"}},
                                             {{"id", "side"}}}},
                                           {"devices",
                                            {{{"id", "io-1"}, {"port", 1}, {"kind", "io"}},
                                             {{"id", "io-2"}, {"port", 2}, {"kind", "io"}}}},
                                           {"assets", {{"items", {{{"rel", "assets/a.png"}}}}}}}
                                .dump(2));
  put(dir / "stage.json",
      R"({"screens":[{"objects":[{"id":"a"},{"id":"b"}]},{"objects":[{"id":"c"}]},{"objects":"x"}]})");
  put(dir / "src" / "main.ts", "console.log('hi');\n");
}

// `count` empty files in `dir` (made first if missing), the i-th named
// `name(i)`: the assets of a large project, made quickly.
inline void empty_files(const std::filesystem::path& dir, std::size_t count,
                        const std::function<std::string(std::size_t)>& name) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::open((dir / name(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name(i);
    ::close(fd);
  }
}

}  // namespace tavik::stage_mcp::testing
