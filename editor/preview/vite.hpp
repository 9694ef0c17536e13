#pragma once
// The preview start: the project's own Vite development server (run with npm
// as a child process, up to three tries on free loopback ports, reached
// through a TCP probe) or the static preview server, with the static preview
// as the fall-back when Vite cannot run.
#include "editor/stage/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tavik::stage_project {

namespace fs = std::filesystem;

struct PreviewStartResult {
  std::string base_url;             // "http://127.0.0.1:<port>"
  std::string mode;                 // "vite" or "static"
  std::optional<std::string> hint;  // null when there is nothing to say
};
// {"baseUrl", "mode", "hint"} in this order.
nlohmann::ordered_json to_json(const PreviewStartResult& r);

fs::path vite_log_path(const fs::path& project);

// How the Vite server is started; tests put a stand-in program here.
struct ViteLauncher {
  // The child for a port (working folder and streams are set by the start).
  std::function<ChildSpec(std::uint16_t port)> command;
  std::chrono::seconds limit{40};  // per try
};
// npm run dev -- --port <port> --strictPort --host 127.0.0.1
ViteLauncher npm_vite_launcher();

// Stops both previews, then starts Vite (when the project has a Vite
// configuration and node_modules/vite) or the static preview. Throws Error
// only when the static preview cannot start.
PreviewStartResult start_preview(const fs::path& project);
PreviewStartResult start_preview(const fs::path& project, const ViteLauncher& launcher);

// Takes the Vite server out of its slot and ends its process tree.
void stop_vite();
// {"running": false} or {"mode","port","root","running","sdk"}.
nlohmann::json preview_info();
// The static preview, then the Vite server (application quit).
void stop_all_previews();

// True when a TCP connection to 127.0.0.1:port succeeds.
bool tcp_probe(std::uint16_t port);

}  // namespace tavik::stage_project
