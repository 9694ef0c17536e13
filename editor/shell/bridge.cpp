#include "editor/shell/bridge.hpp"

#include <sys/random.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "common/sys.hpp"
#include "editor/shell/start.hpp"

namespace tavik::shell {

namespace {
using commands::Answer;

Answer error_answer(std::string text) { return Answer{Answer::Kind::Error, std::move(text)}; }

struct Listeners {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}


std::mutex g_runner_mu;
OperationRunner g_runner;

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- one-time byte addresses ----
struct Waiting {
  std::string token;
  std::string bytes;
  BytesClock::time_point since;
};
struct Dropped {
  std::string token;
  std::string_view why;
};
// How many dropped addresses still answer why (the newest).
constexpr std::size_t kDroppedKept = 256;
std::mutex g_bytes_mu;
std::deque<Waiting> g_bytes;
std::size_t g_bytes_total = 0;
std::deque<Dropped> g_dropped;

// Under g_bytes_mu.
void drop_oldest(std::string_view why) {
  g_bytes_total -= g_bytes.front().bytes.size();
  g_dropped.push_back({std::move(g_bytes.front().token), why});
  if (g_dropped.size() > kDroppedKept) g_dropped.pop_front();
  g_bytes.pop_front();
}

void drop_expired(BytesClock::time_point now) {
  while (!g_bytes.empty() && now - g_bytes.front().since >= kBytesExpiry) drop_oldest(kBytesExpired);
}

std::string new_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    auto n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}
}  // namespace

bool page_listens(std::string_view event) {
  std::lock_guard lock(listeners().mu);
  return listeners().names.contains(event);
}

void forget_page_listeners() {
  std::lock_guard lock(listeners().mu);
  listeners().names.clear();
}

void set_operation_runner(OperationRunner runner) {
  std::lock_guard lk(g_runner_mu);
  g_runner = std::move(runner);
}

namespace {

// Runs a call whose arguments are known: for a command their JSON text, for
// a shell operation their value (read here from the text when there is none:
// a call through handle_call).
void run_call(std::string_view name, std::string args_json, const nlohmann::json* args_value,
              const Caller& caller, commands::Responder respond) {
  if (!caller.own_origin) {
    respond(error_answer(std::string(kForeignOrigin)));
    return;
  }
  if (!call_allowed(name, caller.own_origin)) {
    respond(error_answer(acl_refusal(name)));
    return;
  }
  if (name.starts_with("plugin:")) {
    OperationRunner runner;
    {
      std::lock_guard lk(g_runner_mu);
      runner = g_runner;
    }
    nlohmann::json parsed;
    if (!args_value) {
      parsed = json::parse_generic(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
      if (parsed.is_discarded()) parsed = nlohmann::json::object();
      args_value = &parsed;
    }
    if (!runner || !runner(name.substr(7), *args_value, caller, respond))
      respond(error_answer("Command " + std::string(name) + " not found"));
    return;
  }
  std::string n(name);
  if (!commands::invoke(n, commands::Body::json(std::move(args_json)), respond))
    respond(error_answer("Command " + n + " not found"));
}

// What one page message asks for; read on any thread, done on the window's.
struct Reading {
  enum class Kind { Drop, Listen, Refuse, Call } kind = Kind::Drop;
  std::int64_t id = 0;
  std::string text;            // Listen: the event; Refuse: why; Call: the name
  bool on = false;             // Listen
  std::string args;            // Call of a command: the arguments' JSON text
  nlohmann::json args_value;   // Call of a shell operation: the arguments
};

// A call id as the page may write it: a whole number, or one with a zero
// fraction.
std::optional<std::int64_t> id_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    constexpr double kExact = 9007199254740992.0;  // 2^53: every whole number below is exact
    if (d == std::floor(d) && d > -kExact && d < kExact) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

Reading refusal(std::string_view message, std::string why) {
  Reading r;
  if (auto id = message_call_id(message)) {
    r.kind = Reading::Kind::Refuse;
    r.id = *id;
    r.text = std::move(why);
  }
  return r;
}

// Reads a message. A foreign page's call is refused whatever its
// arguments: they are not taken out.
Reading read_message(std::string_view message, const Caller& caller) {
  // Too large: refused before it is read, when its id can be found.
  if (message.size() > kMessageMax) return refusal(message, message_too_big(message.size()));
  // Page text is outside input: the depth-limited reader only.
  auto m = json::parse_generic(message);
  if (m.is_discarded()) return refusal(message, "调用读不出来：" + json::parse_failure(message));
  Reading r;
  if (!m.is_object()) return r;
  // A listener report of a page: the first listener of an event name, or the
  // removal of its last one.
  if (m.size() == 2 && m.contains("listen") && m["listen"].is_string() && m.contains("on") &&
      m["on"].is_boolean()) {
    r.kind = Reading::Kind::Listen;
    r.text = m["listen"].get<std::string>();
    r.on = m["on"].get<bool>();
    return r;
  }
  auto id_it = m.find("id");
  auto cmd_it = m.find("cmd");
  const auto id = id_it != m.end() ? id_of(*id_it) : std::nullopt;
  if (!id) return r;
  r.id = *id;
  if (cmd_it == m.end() || !cmd_it->is_string()) {
    r.kind = Reading::Kind::Refuse;
    r.text = "调用缺少命令名 `cmd`";
    return r;
  }
  r.kind = Reading::Kind::Call;
  r.text = cmd_it->get<std::string>();
  if (!caller.own_origin) return r;
  auto args_it = m.find("args");
  if (r.text.starts_with("plugin:")) {
    r.args_value = args_it != m.end() ? std::move(*args_it) : nlohmann::json::object();
  } else {
    r.args = args_it != m.end() ? args_it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "{}";
  }
  return r;
}

// Does what a message asks, on the window's thread.
bool act(Reading& r, const Caller& caller, const std::function<void(std::string)>& reply) {
  switch (r.kind) {
    case Reading::Kind::Drop:
      return false;
    case Reading::Kind::Listen: {
      if (!caller.own_origin) return true;  // a foreign page's report is ignored
      std::lock_guard lock(listeners().mu);
      if (r.on) listeners().names.insert(r.text);
      else listeners().names.erase(r.text);
      return true;
    }
    case Reading::Kind::Refuse:
      reply(answer_script(r.id, error_answer(std::move(r.text))));
      return true;
    case Reading::Kind::Call: {
      // The arguments as read: a command's text, or a shell operation's value
      // (a foreign page's call is refused before either is looked at).
      run_call(r.text, std::move(r.args), &r.args_value, caller,
               [id = r.id, reply](Answer a) { reply(answer_script(id, std::move(a))); });
      return true;
    }
  }
  return false;
}

// ---- the reader thread ----

struct Job {
  MessageText message;
  Caller caller;
  std::function<void(std::string)> reply;
  ToWindow to_window;
};

class MessageReader {
public:
  static MessageReader& get() {
    static MessageReader* reader = new MessageReader();  // never destroyed: its thread may still run at exit
    return *reader;
  }

  // False when the message finds no room.
  bool post(Job job) {
    std::lock_guard lock(mu_);
    const std::size_t size = job.message.text.size();
    if (waiting_bytes_ > 0 && waiting_bytes_ + size > kReadingMax) return false;
    if (!thread_.joinable()) thread_ = sys::Thread("tavik-bridge", sys::kDefaultStack, [this] { run(); });
    waiting_bytes_ += size;
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      auto reading = std::make_shared<Reading>(read_message(job.message.text, job.caller));
      const std::size_t size = job.message.text.size();
      job.message = {};
      {
        std::lock_guard lock(mu_);
        waiting_bytes_ -= size;
      }
      job.to_window([reading, caller = std::move(job.caller), reply = std::move(job.reply)] {
        act(*reading, caller, reply);
      });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t waiting_bytes_ = 0;  // of the messages taken and not yet read
  sys::Thread thread_;
};

}  // namespace

void handle_call(std::string_view name, std::string args_json, const Caller& caller,
                 commands::Responder respond) {
  run_call(name, std::move(args_json), nullptr, caller, std::move(respond));
}

std::string message_too_big(std::size_t size) {
  return "调用的数据太大：" + std::to_string(size) + " 字节，一次调用最多 " + std::to_string(kMessageMax >> 20) +
         " MiB";
}

std::optional<std::int64_t> message_call_id(std::string_view m) {
  const std::size_t n = m.size();
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < n && (m[i] == ' ' || m[i] == '\t' || m[i] == '\n' || m[i] == '\r')) ++i;
  };
  // Past the string that starts at i; false when the text ends inside it.
  auto skip_string = [&] {
    for (++i; i < n; ++i) {
      if (m[i] == '\\') ++i;
      else if (m[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  // Past the value at i, at any depth (brackets are only counted); false
  // when the text ends inside it.
  auto skip_value = [&] {
    std::size_t depth = 0;
    while (i < n) {
      const char c = m[i];
      if (c == '"') {
        if (!skip_string()) return false;
        if (depth == 0) return true;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;  // the end of the outer object
        if (--depth == 0) {
          ++i;
          return true;
        }
      } else if (c == ',' && depth == 0) {
        return true;
      }
      ++i;
    }
    return false;
  };
  // A whole number, with an optional zero fraction, then the member's end.
  auto read_id = [&]() -> std::optional<std::int64_t> {
    const bool negative = i < n && m[i] == '-';
    if (negative) ++i;
    const std::size_t start = i;
    std::int64_t id = 0;
    while (i < n && m[i] >= '0' && m[i] <= '9' && i - start < 18) id = id * 10 + (m[i++] - '0');
    if (i == start || (i < n && m[i] >= '0' && m[i] <= '9')) return std::nullopt;
    if (i < n && m[i] == '.') {
      const std::size_t fraction = ++i;
      while (i < n && m[i] == '0') ++i;
      if (i == fraction || (i < n && m[i] >= '1' && m[i] <= '9')) return std::nullopt;
    }
    blanks();
    if (i >= n || (m[i] != ',' && m[i] != '}')) return std::nullopt;
    return negative ? -id : id;
  };
  blanks();
  if (i >= n || m[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    blanks();
    if (i >= n || m[i] != '"') return std::nullopt;
    const std::size_t key = i;
    if (!skip_string()) return std::nullopt;
    const bool is_id = m.substr(key, i - key) == "\"id\"";
    blanks();
    if (i >= n || m[i] != ':') return std::nullopt;
    ++i;
    blanks();
    if (is_id) return read_id();
    if (!skip_value()) return std::nullopt;
    blanks();
    if (i >= n || m[i] != ',') return std::nullopt;
    ++i;
  }
}

bool handle_message(std::string_view message, const Caller& caller,
                    std::function<void(std::string)> reply) {
  // A page that is not the app's own is answered nothing: its message is
  // dropped before a byte of it is read.
  if (!caller.own_origin) return false;
  Reading r = read_message(message, caller);
  return act(r, caller, reply);
}

MessageText MessageText::of(std::string text) {
  auto kept = std::make_shared<const std::string>(std::move(text));
  return MessageText{*kept, kept};
}

void take_message(MessageText message, const Caller& caller, std::function<void(std::string)> reply,
                  ToWindow to_window) {
  if (!caller.own_origin) return;  // dropped unread, as handle_message does
  if (message.text.size() <= kReadInline) {
    handle_message(message.text, caller, std::move(reply));
    return;
  }
  const std::string head(message.text.substr(0, 256));
  if (!MessageReader::get().post(Job{std::move(message), caller, reply, std::move(to_window)})) {
    // No room: refused unread, when the id stands at the start.
    if (auto id = message_call_id(head)) reply(answer_script(*id, error_answer(std::string(kReadingCrowded))));
  }
}

std::string script_safe_json(std::string_view json) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; outside strings they are
  // not valid JSON, inside them the escape means the same character.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += json[i];
  }
  return out;
}

std::string answer_script(std::int64_t id, Answer a) {
  std::string value;
  bool ok = a.ok();
  bool bytes = false;
  switch (a.kind) {
    case Answer::Kind::Json:
      // Passed as the command wrote it (its key order kept), once it is known
      // to be well-formed JSON, so only a value ever reaches the page as code.
      if (a.data.empty()) {
        value = "null";
      } else if (nlohmann::json::accept(a.data)) {
        value = script_safe_json(a.data);
      } else {
        ok = false;
        value = json_string("命令的回答不是有效的 JSON");
      }
      break;
    case Answer::Kind::Bytes:
      if (a.data.size() > kBytesAnswerMax) {
        ok = false;
        value = script_safe_json(json_string(bytes_too_big(a.data.size())));
        break;
      }
      bytes = true;
      value = json_string(stash_bytes(std::move(a.data)));
      break;
    case Answer::Kind::Error:
      value = script_safe_json(json_string(a.data));
      break;
  }
  return "window.__tavik&&window.__tavik.__answer(" + std::to_string(id) + "," + (ok ? "true" : "false") +
         "," + value + (bytes ? ",true" : "") + ");";
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string payload = !payload_json.empty() && nlohmann::json::accept(payload_json)
                            ? script_safe_json(payload_json)
                            : std::string("null");
  return "window.__tavik&&window.__tavik.__event(" + script_safe_json(json_string(name)) + "," + payload +
         ");";
}

std::string stash_bytes(std::string bytes, BytesClock::time_point now) {
  std::string token = new_token();
  std::lock_guard lk(g_bytes_mu);
  drop_expired(now);
  while (!g_bytes.empty() &&
         (g_bytes.size() >= kBytesWaiting || g_bytes_total + bytes.size() > kBytesWaitingMax))
    drop_oldest(kBytesCrowded);
  g_bytes_total += bytes.size();
  g_bytes.push_back({token, std::move(bytes), now});
  return std::string(kAppOrigin) + std::string(kBytesPath) + token;
}

TakenBytes take_bytes(std::string_view request_path, BytesClock::time_point now) {
  TakenBytes out;
  if (!request_path.starts_with(kBytesPath)) return out;
  auto token = request_path.substr(kBytesPath.size());
  std::lock_guard lk(g_bytes_mu);
  drop_expired(now);
  for (auto it = g_bytes.begin(); it != g_bytes.end(); ++it) {
    if (it->token == token) {
      out.state = TakenBytes::State::Ready;
      out.data = std::move(it->bytes);
      g_bytes_total -= out.data.size();
      g_bytes.erase(it);
      return out;
    }
  }
  for (auto it = g_dropped.begin(); it != g_dropped.end(); ++it) {
    if (it->token == token) {
      out.state = TakenBytes::State::Dropped;
      out.data = std::string(it->why);
      g_dropped.erase(it);  // answered once, like the bytes
      return out;
    }
  }
  return out;
}

void expire_bytes(BytesClock::time_point now) {
  std::lock_guard lk(g_bytes_mu);
  drop_expired(now);
}

std::string_view bridge_script() {
  return R"JS((() => {
  if (window.__tavik) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  // A call larger than the shell reads is refused here, before it is posted
  // (the shell refuses it as well): its size in UTF-8 bytes.
  const MESSAGE_MAX = 16777216;
  const utf8Size = (s) => {
    let n = s.length;
    for (let i = 0; i < s.length; ++i) {
      const c = s.charCodeAt(i);
      if (c >= 0x80) n += c < 0x800 || (c >= 0xd800 && c <= 0xdfff) ? 1 : 2;
    }
    return n;
  };
  window.__tavik = Object.freeze({
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        const text = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
        if (text.length * 3 > MESSAGE_MAX) {
          const size = utf8Size(text);
          if (size > MESSAGE_MAX) {
            reject('调用的数据太大：' + size + ' 字节，一次调用最多 16 MiB');
            return;
          }
        }
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.tavik.postMessage(text);
      });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const set = listeners.get(name);
      if (set.size === 0) window.webkit.messageHandlers.tavik.postMessage(JSON.stringify({ listen: name, on: true }));
      set.add(fn);
      return () => {
        if (set.delete(fn) && set.size === 0)
          window.webkit.messageHandlers.tavik.postMessage(JSON.stringify({ listen: name, on: false }));
      };
    },
    __answer(id, ok, value, bytes) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (!ok) { p.reject(value); return; }
      if (!bytes) { p.resolve(value); return; }
      // A dropped answer's address says why it was dropped.
      fetch(value)
        .then((r) => r.ok ? r.arrayBuffer()
                          : r.text().then((why) => { throw why || ('bytes ' + r.status); }))
        .then((b) => p.resolve(new Uint8Array(b)), (e) => p.reject(String(e)));
    },
    __event(name, payload) {
      for (const fn of listeners.get(name) || []) {
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  // A link that would open a new window on a web, mail or telephone address
  // is handed to the shell's open operation instead of navigating.
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || a.target !== '_blank') return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    window.__tavik.invoke('plugin:shell|open', { path: url.href }).catch(() => {});
  }, true);
})();)JS";
}

}  // namespace tavik::shell
