#include "editor/shell/bridge.hpp"

#include <sys/random.h>

#include <deque>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

#include "common/json_generic.hpp"
#include "common/json_read.hpp"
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

void handle_call(std::string_view name, std::string args_json, const Caller& caller,
                 commands::Responder respond) {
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
    if (!runner || !runner(name.substr(7), args_json, caller, respond))
      respond(error_answer("Command " + std::string(name) + " not found"));
    return;
  }
  std::string n(name);
  if (!commands::invoke(n, commands::Body::json(std::move(args_json)), respond))
    respond(error_answer("Command " + n + " not found"));
}

std::optional<std::int64_t> leading_call_id(std::string_view m) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < m.size() && (m[i] == ' ' || m[i] == '\t' || m[i] == '\n' || m[i] == '\r')) ++i;
  };
  auto take = [&](std::string_view word) {
    blanks();
    if (m.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  blanks();
  const bool negative = i < m.size() && m[i] == '-';
  if (negative) ++i;
  const std::size_t start = i;
  std::int64_t id = 0;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9' && i - start < 18) id = id * 10 + (m[i++] - '0');
  if (i == start || (i < m.size() && m[i] >= '0' && m[i] <= '9')) return std::nullopt;
  if (!take(",") && !take("}")) return std::nullopt;
  return negative ? -id : id;
}

bool handle_message(std::string_view message, const Caller& caller,
                    std::function<void(std::string)> reply) {
  // A call that cannot be read still settles on the page when its id can be.
  auto refuse = [&](std::string why) {
    auto id = leading_call_id(message);
    if (!id) return false;
    reply(answer_script(*id, error_answer(std::move(why))));
    return true;
  };
  // Page text is outside input: the depth-limited reader only.
  auto m = json::parse_generic(message);
  if (m.is_discarded()) return refuse("调用读不出来：" + json::parse_failure(message));
  if (!m.is_object()) return false;
  // A listener report of the app's own page: the first listener of an event
  // name, or the removal of its last one.
  if (m.size() == 2 && m.contains("listen") && m["listen"].is_string() && m.contains("on") &&
      m["on"].is_boolean()) {
    if (!caller.own_origin) return true;
    std::lock_guard lock(listeners().mu);
    if (m["on"].get<bool>())
      listeners().names.insert(m["listen"].get<std::string>());
    else
      listeners().names.erase(m["listen"].get<std::string>());
    return true;
  }
  auto id_it = m.find("id");
  auto cmd_it = m.find("cmd");
  if (id_it == m.end() || !id_it->is_number_integer()) return false;
  auto id = id_it->get<std::int64_t>();
  if (cmd_it == m.end() || !cmd_it->is_string()) {
    reply(answer_script(id, error_answer("调用缺少命令名 `cmd`")));
    return true;
  }
  auto args_it = m.find("args");
  std::string args = args_it != m.end() ? args_it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                        : "{}";
  handle_call(cmd_it->get<std::string>(), std::move(args), caller,
              [id, reply = std::move(reply)](Answer a) { reply(answer_script(id, std::move(a))); });
  return true;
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

std::string bytes_too_big(std::size_t size) {
  return "回答的数据太大：" + std::to_string(size) + " 字节，一次回答最多 " + std::to_string(kBytesAnswerMax >> 20) +
         " MiB";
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
  window.__tavik = Object.freeze({
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.tavik.postMessage(
          JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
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
