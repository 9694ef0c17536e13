#include "editor/preview/static_server.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace tavik::stage_project {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";

// ---- event bus ----
// One lock covers the id and the append, so ids enter the list in order and a
// stream copying "everything above the last id it sent" never skips one.
struct Bus {
  std::mutex mu;
  std::uint64_t counter = 0;
  std::deque<PreviewEvent> list;
  std::size_t bytes = 0;  // the texts in `list`
};
Bus& bus() {
  static Bus b;
  return b;
}

// ---- slot ----
struct Slot {
  std::mutex mu;
  std::optional<StaticPreview> running;
  std::vector<std::string> origins;
};
Slot& slot() {
  static Slot s;
  return s;
}

std::string compact(const json& v) {
  try {
    return v.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

using text::ascii_lower;

std::string ext_of(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  return e;
}

// True when `path` lies inside `base`, comparing path components.
bool inside(const fs::path& base, const fs::path& path) {
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

// The block a page is searched in for its last "</body>".
constexpr std::size_t kFileBlock = 64 * 1024;

// Where the preview agent goes in a page of `size` bytes: before its last
// "</body>" (ASCII case ignored), else at its end. The page is searched
// backwards in blocks, so the search costs one block of memory and usually
// one read. Nullopt on a read error.
std::optional<std::uint64_t> agent_position(int fd, std::uint64_t size) {
  constexpr std::string_view tag = "</body>";
  std::string window(kFileBlock + tag.size() - 1, '\0');
  for (std::uint64_t end = size; end > 0;) {
    const std::uint64_t start = end > kFileBlock ? end - kFileBlock : 0;
    // The window reaches into the block after it, so a tag that starts
    // in this block is found whole.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, end + tag.size() - 1) - start);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, window.data() + got, want - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::string lower = ascii_lower(std::string_view(window).substr(0, got));
    if (auto at = lower.rfind(tag); at != std::string::npos) return start + at;
    end = start;
  }
  return size;
}

void answer_not_found(http::Connection& c, bool head_only) {
  write_preview_response(c, "404 Not Found", kText, "not found", head_only);
}

// ---- routes ----

void serve_events(const fs::path& root, http::Connection& c) {
  static constexpr std::string_view head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
      "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  // Events from here on are this listener's: counted before "ready" is
  // sent, so that one pushed as soon as the listener reads it is not missed.
  // A stream stays open for long: it leaves the request cap for the
  // server's stream cap.
  if (!c.begin_stream()) {
    write_preview_response(c, "503 Service Unavailable", kText, "too many event streams", false);
    return;
  }
  std::uint64_t last = preview_event_counter();
  {
    // The inputs text is shared by every stream and written as it is; a
    // stream holds it only until its ready message is written.
    PreviewReadyHold hold(preview_inputs_text(root));
    if (!hold) {
      write_preview_response(c, "503 Service Unavailable", kText, "too many event streams", false);
      return;
    }
    if (!c.write(std::string(head) + "event: ready\ndata: {\"inputs\":") || !c.write(hold.text()) ||
        !c.write("}\n\n"))
      return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto ping = start;
  while (true) {
    if (c.stopping()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= 3600s) return;
    for (const auto& e : preview_events_after(last)) {
      if (!c.write(e.text)) return;
      last = e.id;
    }
    if (std::chrono::steady_clock::now() - ping >= 15s) {
      if (!c.write(": ping\n\n")) return;
      ping = std::chrono::steady_clock::now();
    }
    // A listener that went away ends its stream now rather than at the next
    // write, so it does not hold a connection.
    pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 120) > 0) {
      char b;
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(120ms);
    }
  }
}

void answer_too_large(http::Connection& c) {
  write_preview_response(c, "413 Payload Too Large", kText, kPreviewEventTooLarge, false);
}

void serve_input(const http::Request& r, http::Connection& c) {
  json v = tavik::json::parse_generic(r.body);
  if (v.is_discarded()) {
    write_preview_response(c, "400 Bad Request", kText, "invalid json", false);
    return;
  }
  if (v.is_object() && !v.contains("t")) v["t"] = lib::unix_now_ms();
  if (!push_preview_event("input", v)) return answer_too_large(c);
  write_preview_response(c, "204 No Content", kText, "", false);
}

void serve_output(const http::Request& r, http::Connection& c) {
  json v = tavik::json::parse_generic(r.body);
  if (!v.is_discarded()) {
    const std::string text = compact(v);
    if (!push_preview_event("output", v)) return answer_too_large(c);
    log::out("[preview:output] " + preview_log_excerpt(text));
  }
  write_preview_response(c, "204 No Content", kText, "", false);
}

void serve_file(const fs::path& root, const http::Request& r, http::Connection& c) {
  const bool head_only = r.method() == "HEAD";
  const std::string_view raw_path = r.path();
  std::string decoded = text::to_valid_utf8_lossy(percent_decode(raw_path));
  std::string_view rest = decoded;
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  if (rest.find('\0') != std::string_view::npos) return answer_not_found(c, head_only);
  for (std::size_t pos = 0;;) {
    auto slash = rest.find('/', pos);
    if (rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos) == "..")
      return answer_not_found(c, head_only);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }

  fs::path base;
  std::string_view rel;
  if (rest == "sdk" || rest.substr(0, 4) == "sdk/") {
    auto sdk = sdk_dir();
    if (!sdk) return answer_not_found(c, head_only);
    base = *sdk;
    rel = rest.substr(3);
    while (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
  } else {
    base = root;
    rel = rest;
  }
  if (rel.empty()) rel = "index.html";

  std::error_code ec;
  fs::path cbase = fs::canonical(base, ec);
  if (ec) return answer_not_found(c, head_only);
  fs::path target = fs::canonical(base / fs::path(std::string(rel)), ec);
  if (ec || !inside(cbase, target)) return answer_not_found(c, head_only);
  if (fs::is_directory(target, ec)) {
    target = fs::canonical(target / "index.html", ec);
    if (ec || !inside(cbase, target)) return answer_not_found(c, head_only);
  }

  const std::string ext = ascii_lower(ext_of(target));
  if ((ext == "ts" || ext == "tsx" || ext == "mts") && find_vite_config(root)) {
    std::string body =
        "throw new Error('[Tavik预览] 静态预览跑不了 TypeScript（" + std::string(raw_path) +
        "）。这个工程要用 Vite 预览：在预览区点「启用 Vite 预览」，或先在工程目录 npm install 再重新预览。')";
    write_preview_response(c, "200 OK", "text/javascript; charset=utf-8", body, head_only);
    return;
  }
  // One descriptor answers the request: its length from fstat, its bytes
  // sent from disk as the client takes them, so a file of any size costs no
  // memory of its own and its client, however slow, no worker.
  // Where it lies is checked on that descriptor: a link swapped in after the
  // check above cannot serve a file from outside.
  fsx::Fd file(fsx::open_regular_within(cbase, target));
  if (file.get() < 0) return answer_not_found(c, head_only);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || st.st_size < 0) return answer_not_found(c, head_only);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::string_view type = preview_content_type(ext);
  if (ext == "html" && size <= kMaxPreviewAgentPage) {
    // The page goes out as it is stored, the agent inserted while it is
    // sent: its length is known from the file's size, so HEAD reads nothing.
    const std::string& agent = preview_agent_script();
    const std::string head = preview_head("200 OK", type, size + agent.size());
    if (head_only) {
      if (c.reserve(head.size())) c.write(head);
      return;
    }
    const auto at = agent_position(file.get(), size);
    if (!at) return answer_not_found(c, false);
    // Whether the whole answer can go is settled before its first byte (its
    // place, the bytes it writes from memory, the file it sends from), so
    // that it is refused then, never cut short once begun.
    if (!c.reserve(head.size() + agent.size(), file.get())) return;
    if (c.write(head) && c.send_file(file.get(), 0, *at) && c.write(agent)) c.send_file(file.get(), *at, size - *at);
    return;
  }
  if (ext == "html")
    log::warn("preview", fmt::format("页面太大（{} 字节，超过 {} MB），预览按原样发送，不插入预览代理：{}", size,
                                     kMaxPreviewAgentPage >> 20, raw_path));
  const std::string head = preview_head("200 OK", type, size);
  if (!c.reserve(head.size(), head_only ? -1 : file.get()) || !c.write(head) || head_only) return;
  c.send_file(file.get(), 0, size);
}

void serve(const fs::path& root, const http::Request& r, http::Connection& c) {
  const std::string& m = r.method();
  const std::string_view path = r.path();
  if (m == "OPTIONS") {
    write_preview_response(c, "204 No Content", kText, "", false);
  } else if (m == "GET" && path == "/api/events") {
    serve_events(root, c);
  } else if (m == "GET" && path == "/api/health") {
    write_preview_response(c, "200 OK", "application/json; charset=utf-8", R"({"mode":"editor-preview","ok":true})", false);
  } else if (m == "POST" && (path == "/api/input" || path == "/api/device/input")) {
    serve_input(r, c);
  } else if (m == "POST" && path == "/api/output") {
    serve_output(r, c);
  } else if (m == "POST" && path == "/api/view") {
    write_preview_response(c, "204 No Content", kText, "", false);
  } else if (m == "GET" || m == "HEAD") {
    serve_file(root, r, c);
  } else {
    write_preview_response(c, "405 Method Not Allowed", kText, "method not allowed", false);
  }
}

}  // namespace

// ---- bus ----

bool push_preview_event(std::string_view kind, const json& value) {
  std::string text = "event: " + std::string(kind) + "\ndata: " + compact(value) + "\n\n";
  if (text.size() > kMaxPreviewEventText) return false;
  Bus& b = bus();
  std::lock_guard lk(b.mu);
  b.bytes += text.size();
  b.list.push_back(PreviewEvent{++b.counter, std::move(text)});
  while (b.list.size() > kPreviewEventCap || b.bytes > kPreviewEventBytes) {
    b.bytes -= b.list.front().text.size();
    b.list.pop_front();
  }
  return true;
}

std::string preview_log_excerpt(std::string_view text) {
  if (text.size() <= kMaxPreviewLogText) return std::string(text);
  std::size_t cut = kMaxPreviewLogText;
  // Never inside a character: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…（共 {} 字节）", text.substr(0, cut), text.size());
}

std::uint64_t preview_event_counter() {
  Bus& b = bus();
  std::lock_guard lk(b.mu);
  return b.counter;
}

std::vector<PreviewEvent> preview_events_after(std::uint64_t after) {
  Bus& b = bus();
  std::lock_guard lk(b.mu);
  std::vector<PreviewEvent> out;
  if (b.list.empty() || b.list.back().id <= after) return out;
  for (const auto& e : b.list)
    if (e.id > after) out.push_back(e);
  return out;
}

// ---- server ----

std::string preview_head(std::string_view status, std::string_view content_type, std::uint64_t length) {
  std::string out;
  out.reserve(200);
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
  return out;
}

bool write_preview_response(http::Connection& c, std::string_view status, std::string_view content_type,
                            std::string_view body, bool head_only) {
  std::string out = preview_head(status, content_type, body.size());
  if (!c.reserve(out.size() + (head_only ? 0 : body.size()))) return false;
  if (!head_only && body.size() > (1u << 16)) return c.write(out) && c.write(body);
  if (!head_only) out += body;
  return c.write(out);
}

std::uint16_t start_static_preview(const fs::path& root) {
  stop_static_preview();
  http::Options o;
  o.max_head = 131072;
  o.read_timeout_ms = 5000;
  o.write_timeout_ms = 30000;
  o.thread_name = "preview";
  // Answers left to clients that read slowly (a long video) are sent by the
  // server's writing thread and hold no place; a request whose handler
  // blocks gives up its place after a minute; event streams have their own
  // cap.
  o.handler_timeout_ms = 60000;
  o.max_streams = 64;
  {
    std::lock_guard lk(slot().mu);
    o.allowed_origins = slot().origins;
  }
  // A body larger than one event may be is refused before it is read.
  o.max_body = kMaxPreviewEventBody;
  o.error_writer = [](http::Connection& c, int status, std::string_view reason, std::string_view body) {
    if (status == 413) body = kPreviewEventTooLarge;
    write_preview_response(c, std::to_string(status) + " " + std::string(reason), kText, body, false);
  };
  fs::path served = root;
  auto r = http::Server::start(std::move(o), [served](const http::Request& req, http::Connection& c) { serve(served, req, c); });
  if (auto* e = std::get_if<http::StartError>(&r)) {
    switch (e->step) {
      case http::StartStep::Bind: throw Error("预览服务端口占用：" + e->text);
      case http::StartStep::NonBlocking: throw Error("预览服务初始化失败：" + e->text);
      case http::StartStep::Address: throw Error("预览服务取端口失败：" + e->text);
    }
  }
  auto server = std::get<std::shared_ptr<http::Server>>(std::move(r));
  const std::uint16_t port = server->port();
  std::lock_guard lk(slot().mu);
  if (slot().running) slot().running->server->stop();
  slot().running = StaticPreview{root, port, std::move(server)};
  return port;
}

void stop_static_preview() {
  std::optional<StaticPreview> taken;
  {
    std::lock_guard lk(slot().mu);
    taken.swap(slot().running);
  }
  if (taken) taken->server->stop();
}

std::optional<StaticPreview> static_preview() {
  std::lock_guard lk(slot().mu);
  return slot().running;
}

void set_preview_allowed_origins(std::vector<std::string> origins) {
  std::lock_guard lk(slot().mu);
  slot().origins = std::move(origins);
}

// ---- helpers ----

namespace {

std::string dump_value(const json& v) {
  try {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

std::string build_inputs_text(const fs::path& root) {
  constexpr std::string_view kTag = "preview";
  // Bounded and never through a link, as every read of the project's files.
  std::optional<std::string> text;
  try {
    text = stage_project::read_project_file(root, "project.json");
  } catch (const Error&) {
  }
  json project = text ? tavik::json::parse_generic(*text) : json();
  if (project.is_discarded() || !project.is_object()) return "{}";
  auto devices = project.find("devices");
  if (devices == project.end() || !devices->is_array()) return "{}";
  // Key → its member as written ("key":value); std::map orders the keys as
  // the JSON object does. The bounds are charged on the written (escaped)
  // text, which is what the ready message carries.
  std::map<std::string, std::string> map;
  std::size_t entries = 0, bytes = 2;
  bool full = false;
  auto inner = [](const std::string& s) {
    std::string t = dump_value(s);
    return t.substr(1, t.size() - 2);
  };
  for (const auto& d : *devices) {
    if (full) break;
    if (!d.is_object()) continue;
    auto id = d.find("id");
    auto inputs = d.find("inputs");
    if (id == d.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    if (inputs == d.end() || !inputs->is_array()) continue;
    const std::string& dev = id->get_ref<const std::string&>();
    std::vector<std::uint64_t> modules;
    if (auto m = d.find("modules"); m != d.end() && m->is_array())
      for (const auto& x : *m)
        if (x.is_number_unsigned()) modules.push_back(x.get<std::uint64_t>());
    if (modules.size() > kMaxPreviewModules) {
      log::warn(kTag, fmt::format("设备 {} 的模块号太多：{} 个（最多 {} 个），预览不列出它的输入", dev, modules.size(),
                                  kMaxPreviewModules));
      continue;
    }
    if (inputs->size() > kMaxPreviewDeviceInputs) {
      log::warn(kTag, fmt::format("设备 {} 的输入太多：{} 个（最多 {} 个），预览不列出它的输入", dev, inputs->size(),
                                  kMaxPreviewDeviceInputs));
      continue;
    }
    const std::string dev_text = inner(dev);
    for (const auto& in : *inputs) {
      if (full) break;
      if (!in.is_object()) continue;
      auto ch = in.find("channel");
      if (ch == in.end() || !ch->is_string() || ch->get_ref<const std::string&>().empty()) continue;
      std::string capability = "unknown";
      if (auto caps = in.find("capabilities"); caps != in.end() && caps->is_array() && !caps->empty() &&
                                               (*caps)[0].is_string())
        capability = (*caps)[0].get<std::string>();
      json name = nullptr;
      if (auto n = in.find("name"); n != in.end()) name = *n;
      const std::string value = R"({"available":true,"capability":)" + dump_value(capability) +
                                R"(,"name":)" + dump_value(name) + "}";
      const std::string& channel = ch->get_ref<const std::string&>();
      const std::string channel_text = inner(channel);
      // `middle` is the module number with its full stops, or one full stop.
      auto put = [&](const std::string& middle) {
        // The member, a comma before it: '"' key '"' ':' value ','.
        const std::size_t cost = dev_text.size() + middle.size() + channel_text.size() + value.size() + 4;
        if (entries >= kMaxPreviewInputEntries || bytes + cost > kMaxPreviewInputsText) {
          full = true;
          return false;
        }
        // Every entry counts, also one that replaces an earlier one with
        // the same key: the bounds hold the work as well as the text.
        ++entries;
        bytes += cost;
        map[dev + middle + channel] = '"' + dev_text + middle + channel_text + "\":" + value;
        return true;
      };
      if (modules.empty()) put(".");
      else
        for (auto m : modules)
          if (!put("." + std::to_string(m) + ".")) break;
    }
  }
  if (full)
    log::warn(kTag, fmt::format("预览输入表过大（最多 {} 项、{} MB），其余输入不列出", kMaxPreviewInputEntries,
                                kMaxPreviewInputsText >> 20));
  std::string out;
  out.reserve(bytes);
  out += '{';
  for (const auto& [key, member] : map) {
    if (out.size() > 1) out += ',';
    out += member;
  }
  out += '}';
  return out;
}

// What identifies one state of project.json: a change of its content
// changes its size or its modification time (or its identity, when it is
// replaced by a rename).
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return FileStamp{true,
                   st.st_dev,
                   st.st_ino,
                   st.st_size,
                   std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

struct InputsCache {
  std::mutex mu;
  fs::path root;
  FileStamp stamp;
  std::shared_ptr<const std::string> text;
};
InputsCache& inputs_cache() {
  static InputsCache c;
  return c;
}

}  // namespace

std::shared_ptr<const std::string> preview_inputs_text(const fs::path& root) {
  InputsCache& c = inputs_cache();
  // One build at a time: streams opened together wait for the first one's
  // map instead of building their own.
  std::lock_guard lk(c.mu);
  const FileStamp now = stamp_of(root / "project.json");
  if (c.text && c.root == root && c.stamp == now) return c.text;
  c.text = std::make_shared<const std::string>(build_inputs_text(root));
  c.root = root;
  c.stamp = now;
  return c.text;
}

json preview_inputs_map(const fs::path& root) {
  json map = tavik::json::parse_generic(*preview_inputs_text(root));
  return map.is_discarded() ? json::object() : map;
}

namespace {

// ---- ready texts held by event streams ----
// Each distinct text is counted once, however many streams are writing it;
// texts of earlier states of project.json stay alive only while a slow
// listener is still being sent one, and together they are bounded.
struct ReadyHolds {
  std::mutex mu;
  std::map<const std::string*, std::size_t> streams;  // text → streams writing it
  std::size_t bytes = 0;
};
ReadyHolds& ready_holds() {
  static ReadyHolds h;
  return h;
}

}  // namespace

PreviewReadyHold::PreviewReadyHold(std::shared_ptr<const std::string> text) : text_(std::move(text)) {
  ReadyHolds& h = ready_holds();
  std::lock_guard lk(h.mu);
  auto it = h.streams.find(text_.get());
  if (it == h.streams.end()) {
    if (h.bytes + text_->size() > kMaxPreviewReadyHeld) {
      text_.reset();
      return;
    }
    h.bytes += text_->size();
    it = h.streams.emplace(text_.get(), 0).first;
  }
  ++it->second;
}

PreviewReadyHold::~PreviewReadyHold() {
  if (!text_) return;
  ReadyHolds& h = ready_holds();
  std::lock_guard lk(h.mu);
  auto it = h.streams.find(text_.get());
  if (--it->second == 0) {
    h.bytes -= text_->size();
    h.streams.erase(it);
  }
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view preview_content_type(std::string_view ext_any_case) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"avif", "image/avif"}, {"ico", "image/x-icon"},
      {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"ogv", "video/ogg"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"m4a", "audio/mp4"},
      {"woff2", "font/woff2"}, {"woff", "font/woff"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"}, {"md", "text/plain; charset=utf-8"},
      {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"}, {"wasm", "application/wasm"},
  };
  const std::string ext = ascii_lower(ext_any_case);
  for (const auto& [e, t] : table)
    if (e == ext) return t;
  return "application/octet-stream";
}

const std::string& preview_agent_script() {
  static const std::string s =
      "<script>(function(){if(window.__qvxAgent)return;window.__qvxAgent=true;"
      "function send(m){try{m.source='qvx-preview';parent.postMessage(m,'*');}catch(e){}}"
      "function fmt(a){return Array.prototype.map.call(a,function(x){if(typeof x==='string')return x;"
      "try{var s=JSON.stringify(x);if(s!==undefined)return s;}catch(e){}return String(x);}).join(' ');}"
      "['log','info','warn','error'].forEach(function(l){var o=console[l];console[l]=function(){"
      "try{send({kind:'log',level:l,text:fmt(arguments)});}catch(e){}return o.apply(console,arguments);};});"
      "window.addEventListener('error',function(e){send({kind:'log',level:'error',"
      "text:'[uncaught] '+e.message+' @'+e.filename+':'+e.lineno});});"
      "window.addEventListener('unhandledrejection',function(e){var r=e.reason;"
      "send({kind:'log',level:'error',text:'[unhandled] '+(r&&r.stack?r.stack:String(r))});});"
      "var raf=window.requestAnimationFrame.bind(window),held=null,style=null;"
      "window.requestAnimationFrame=function(cb){if(held){held.push(cb);return 0;}return raf(cb);};"
      "function pause(){if(!held)held=[];document.querySelectorAll('video,audio').forEach(function(m){"
      "try{m.pause();}catch(e){}});if(!style){style=document.createElement('style');"
      "style.textContent='*,*::before,*::after{animation-play-state:paused!important}';"
      "(document.head||document.documentElement).appendChild(style);}send({kind:'paused'});}"
      "function resume(){var q=held||[];held=null;q.forEach(function(cb){raf(cb);});"
      "if(style){style.remove();style=null;}send({kind:'resumed'});}"
      "window.addEventListener('message',function(e){try{var d=e.data;"
      "if(!d||d.source!=='qvx-preview-host')return;if(d.kind==='pause')pause();"
      "else if(d.kind==='resume')resume();"
      "else if(d.kind==='input')window.dispatchEvent(new CustomEvent('qvx:inject',{detail:d.event}));}catch(x){}});"
      "function ready(){send({kind:'ready',title:document.title});}"
      "if(document.readyState==='complete')ready();else window.addEventListener('load',ready);"
      "})();</script>";
  return s;
}

std::string inject_preview_agent(std::string_view html) {
  const std::string lower = ascii_lower(html);
  const auto at = lower.rfind("</body>");
  std::string out;
  out.reserve(html.size() + preview_agent_script().size());
  if (at == std::string::npos) {
    out.append(html);
    out += preview_agent_script();
  } else {
    out.append(html.substr(0, at));
    out += preview_agent_script();
    out.append(html.substr(at));
  }
  return out;
}

}  // namespace tavik::stage_project
