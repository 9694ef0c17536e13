#include "editor/shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "common/json_generic.hpp"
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

}  // namespace

bool page_listens(std::string_view event) {
  std::lock_guard lock(listeners().mu);
  return listeners().names.contains(event);
}

void forget_page_listeners() {
  std::lock_guard lock(listeners().mu);
  listeners().names.clear();
}

void handle_call(std::string_view name, std::string args_json, bool own_origin,
                 commands::Responder respond) {
  if (!own_origin) {
    respond(error_answer(std::string(kForeignOrigin)));
    return;
  }
  if (!call_allowed(name, own_origin)) {
    respond(error_answer(acl_refusal(name)));
    return;
  }
  if (name.starts_with("plugin:")) {
    // Granted shell operations the editor does not offer yet.
    respond(error_answer("Command " + std::string(name) + " not found"));
    return;
  }
  std::string n(name);
  if (!commands::invoke(n, commands::Body::json(std::move(args_json)), respond))
    respond(error_answer("Command " + n + " not found"));
}

bool handle_message(std::string_view message, bool own_origin,
                    std::function<void(std::string)> reply) {
  auto m = json::parse_generic(message);
  if (m.is_object() && m.size() == 2 && m.contains("listen") && m["listen"].is_string() && m.contains("on") &&
      m["on"].is_boolean()) {
    if (!own_origin) return true;
    std::lock_guard lock(listeners().mu);
    if (m["on"].get<bool>())
      listeners().names.insert(m["listen"].get<std::string>());
    else
      listeners().names.erase(m["listen"].get<std::string>());
    return true;
  }
  if (!m.is_object() || !m.contains("id") || !m["id"].is_number_integer() ||
      !m.contains("cmd") || !m["cmd"].is_string())
    return false;
  auto id = m["id"].get<std::int64_t>();
  std::string args = m.contains("args") ? m["args"].dump() : "{}";
  handle_call(m["cmd"].get<std::string>(), std::move(args), own_origin,
              [id, reply = std::move(reply)](Answer a) { reply(answer_script(id, a)); });
  return true;
}

std::string answer_script(std::int64_t id, const Answer& a) {
  std::string value;
  bool ok = a.ok();
  switch (a.kind) {
    case Answer::Kind::Json: {
      // Re-serialise so only well-formed JSON ever reaches the page as code.
      auto v = json::parse_generic(a.data.empty() ? std::string_view("null") : std::string_view(a.data),
                                    json::kMaxWriteDepth);
      if (v.is_discarded()) {
        ok = false;
        value = nlohmann::json("命令的回答不是有效的 JSON").dump();
      } else {
        value = v.dump();
      }
      break;
    }
    case Answer::Kind::Bytes: {
      auto arr = nlohmann::json::array();
      for (unsigned char c : a.data) arr.push_back(c);
      value = arr.dump();
      break;
    }
    case Answer::Kind::Error:
      value = nlohmann::json(a.data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
  }
  return "window.__tavik&&window.__tavik.__answer(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + value + ");";
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  auto n = nlohmann::json(std::string(name)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
  auto p = json::parse_generic(payload_json, json::kMaxWriteDepth);
  return "window.__tavik&&window.__tavik.__event(" + n + "," +
         (p.is_discarded() ? std::string("null") : p.dump()) + ");";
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
    __answer(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __event(name, payload) {
      for (const fn of listeners.get(name) || []) {
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";
}

}  // namespace tavik::shell
