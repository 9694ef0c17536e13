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
};
std::mutex g_bytes_mu;
std::deque<Waiting> g_bytes;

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

bool handle_message(std::string_view message, const Caller& caller,
                    std::function<void(std::string)> reply) {
  // Page text is outside input: the depth-limited reader only.
  auto m = json::parse_generic(message);
  if (m.is_discarded() || !m.is_object()) return false;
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
  if (id_it == m.end() || !id_it->is_number_integer() || cmd_it == m.end() || !cmd_it->is_string())
    return false;
  auto id = id_it->get<std::int64_t>();
  auto args_it = m.find("args");
  std::string args = args_it != m.end() ? args_it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                        : "{}";
  handle_call(cmd_it->get<std::string>(), std::move(args), caller,
              [id, reply = std::move(reply)](Answer a) { reply(answer_script(id, a)); });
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

std::string answer_script(std::int64_t id, const Answer& a) {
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
      bytes = true;
      value = json_string(stash_bytes(a.data));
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

std::string stash_bytes(std::string bytes) {
  std::string token = new_token();
  std::lock_guard lk(g_bytes_mu);
  if (g_bytes.size() >= kBytesWaiting) g_bytes.pop_front();
  g_bytes.push_back({token, std::move(bytes)});
  return std::string(kAppOrigin) + std::string(kBytesPath) + token;
}

std::optional<std::string> take_bytes(std::string_view request_path) {
  if (!request_path.starts_with(kBytesPath)) return std::nullopt;
  auto token = request_path.substr(kBytesPath.size());
  std::lock_guard lk(g_bytes_mu);
  for (auto it = g_bytes.begin(); it != g_bytes.end(); ++it) {
    if (it->token == token) {
      std::string out = std::move(it->bytes);
      g_bytes.erase(it);
      return out;
    }
  }
  return std::nullopt;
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
      fetch(value)
        .then((r) => { if (!r.ok) throw new Error('bytes ' + r.status); return r.arrayBuffer(); })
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
