/*
 * Runs at most one Vite child process, held in a slot behind a mutex, and uses the static server
 * when that fails. A start empties both previews first, then picks a port, spawns the launcher's
 * command with its output going to the log, and probes the port until it accepts. Only then does
 * the child move into the slot, where the info call and the stop find it. Process trees are ended
 * after the slot's lock is released, so a slow end does not block the others.
 */
#include "editor/preview/vite.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/preview/deps.hpp"
#include "editor/preview/process.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tavik::stage_project {
namespace {

using namespace std::chrono_literals;

struct ViteDevServer {
  Child child;
  fs::path root;
  std::uint16_t port = 0;
};

struct ViteSlot {
  std::mutex mu;
  std::unique_ptr<ViteDevServer> server;
};
ViteSlot& vite_slot() {
  static ViteSlot s;
  return s;
}

// Binds to port 0, which lets the kernel pick, and reads the choice back. The socket is closed
// again so that Vite can bind the port, which means another program may take it first; the
// repeated tries cover that case.
std::optional<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The last 1600 characters of the log, read as UTF-8 with replacement.
std::string log_tail(const fs::path& log) { return deps::read_log_tail(log, 1600); }

// Runs up to three tries; the port on success, else the failure message.
std::variant<std::uint16_t, std::string> vite_tries(const fs::path& project, const ViteLauncher& launcher) {
  std::string tail;
  for (int tries = 0;; ) {
    if (tries >= 3) break;
    // A new port for each try, since the last one may have been lost to another program.
    auto port = free_port();
    if (!port) return std::string("找不到可用端口");
    const fs::path log = vite_log_path(project);
    fsx::Fd out;
    try {
      out.reset(deps::open_state_log(project, log.filename().string(), false));
    } catch (const Error& e) {
      return "创建 vite 日志失败：" + e.message();
    }
    // A second descriptor for the same open file, one for each stream. Both share one file offset,
    // so standard output and standard error do not overwrite each other.
    fsx::Fd err{::fcntl(out.get(), F_DUPFD_CLOEXEC, 0)};
    if (err.get() < 0) return "复制日志句柄失败：" + std::string(std::strerror(errno));
    ChildSpec spec = launcher.command(*port);
    spec.cwd = project;
    Child child;
    try {
      child = Child::spawn(spec, Streams{Redirect::null(), Redirect::to_fd(out.get()), Redirect::to_fd(err.get())});
    } catch (const Error& e) {
      return "启动 Vite 失败：" + e.message();
    }
    // Counts only children that were really started; the failures above return at once and are not
    // tried again.
    ++tries;
    const auto start = std::chrono::steady_clock::now();
    while (true) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      // The time is cut to whole seconds, so with a limit of 40 the loop goes on while it reads 39
      // and ends when it reads 40.
      if (waited > launcher.limit - 1s) break;
      if (tcp_probe(*port)) {
        auto server = std::make_unique<ViteDevServer>(ViteDevServer{std::move(child), project, *port});
        std::unique_ptr<ViteDevServer> old;
        {
          std::lock_guard lk(vite_slot().mu);
          // Swaps under the lock and keeps the old server, so it can be ended after the lock is
          // gone.
          old = std::exchange(vite_slot().server, std::move(server));
        }
        if (old) kill_process_tree(old->child);
        return *port;
      }
      // A child that has ended will not open the port, so there is no use in waiting out the
      // limit.
      if (child.exited()) break;
      std::this_thread::sleep_for(150ms);
    }
    // Needed even if the child itself has exited, as processes it started may live on. It also
    // comes before the log is read, so the tail is final.
    kill_process_tree(child);
    tail = log_tail(log);
    // Only a message about the port is worth another try, such as "Port 5173 is in use"; any other
    // failure would just repeat. The match is case-sensitive.
    if (tail.find("Port") != std::string::npos || tail.find("EADDRINUSE") != std::string::npos) continue;
    break;
  }
  // A log of nothing but white space explains nothing, so the message below names the log file
  // instead.
  if (!text::trim(tail).empty()) return "Vite 启动失败：" + tail;
  return std::string("Vite 启动超时（看 .qvx/vite.log）");
}

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

nlohmann::ordered_json to_json(const PreviewStartResult& r) {
  nlohmann::ordered_json j;
  j["baseUrl"] = r.base_url;
  j["mode"] = r.mode;
  // The key is written as null when there is no hint, so readers find all three keys every time.
  j["hint"] = r.hint ? nlohmann::ordered_json(*r.hint) : nlohmann::ordered_json(nullptr);
  return j;
}

fs::path vite_log_path(const fs::path& project) { return project / ".qvx" / "vite.log"; }

ViteLauncher npm_vite_launcher() {
  ViteLauncher l;
  l.command = [](std::uint16_t port) {
    // The lone "--" makes npm pass the rest on to the script. With --strictPort Vite exits if the
    // port is taken; otherwise it would move to another port, which the probe would not find.
    return npm_command({"run", "dev", "--", "--port", std::to_string(port), "--strictPort", "--host", "127.0.0.1"});
  };
  return l;
}

bool tcp_probe(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

PreviewStartResult start_preview(const fs::path& project) { return start_preview(project, npm_vite_launcher()); }

PreviewStartResult start_preview(const fs::path& project, const ViteLauncher& launcher) {
  stop_static_preview();
  stop_vite();
  const bool vite_config = find_vite_config(project);
  // A configuration alone is not enough: without the installed package the start goes straight to
  // the static server and the hint below.
  if (vite_config && is_dir(project / "node_modules" / "vite")) {
    auto r = vite_tries(project, launcher);
    if (auto* port = std::get_if<std::uint16_t>(&r)) return {base_url(*port), "vite", std::nullopt};
    const std::string& why = std::get<std::string>(r);
    std::uint16_t port = start_static_preview(project);
    return {base_url(port), "static", why + "（已退回静态预览）"};
  }
  std::uint16_t port = start_static_preview(project);
  std::optional<std::string> hint;
  // Reached with a configuration only if the vite package is missing, since the branch above
  // returns in both of its outcomes.
  if (vite_config)
    hint = "这是 Vite/TS 工程：静态预览跑不了 TypeScript，需要先安装依赖（npm install）再启用 Vite 预览";
  return {base_url(port), "static", hint};
}

void stop_vite() {
  std::unique_ptr<ViteDevServer> taken;
  {
    std::lock_guard lk(vite_slot().mu);
    // Leaves the slot empty, so a second call finds nothing and does nothing.
    taken = std::move(vite_slot().server);
  }
  if (taken) kill_process_tree(taken->child);
}

nlohmann::json preview_info() {
  auto sdk = sdk_dir();
  nlohmann::json sdk_json = sdk ? nlohmann::json(display_path(*sdk)) : nlohmann::json(nullptr);
  std::lock_guard lk(vite_slot().mu);
  // Vite is looked at first and wins over a static preview. With neither running, the answer has
  // no other keys, not even the SDK.
  if (const auto& v = vite_slot().server) {
    return {{"mode", "vite"}, {"port", v->port}, {"root", display_path(v->root)}, {"running", true}, {"sdk", sdk_json}};
  }
  if (auto s = static_preview()) {
    return {{"mode", "static"}, {"port", s->port}, {"root", display_path(s->root)}, {"running", true}, {"sdk", sdk_json}};
  }
  return {{"running", false}};
}

void stop_all_previews() {
  stop_static_preview();
  stop_vite();
}

}  // namespace tavik::stage_project
