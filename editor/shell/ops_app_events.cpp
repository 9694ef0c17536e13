// The shell's application and event operations: the application's name and
// versions, listeners, and events sent to every window or to one.
#include "editor/shell/ops_internal.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>

#include "editor/shell/start.hpp"
#include "editor/shell/windows.hpp"

namespace tavik::shell::ops_detail {

namespace {

std::map<std::uint64_t, std::string> g_listeners;      // id → event (events area)
std::map<std::uint64_t, std::string> g_app_listeners;  // id → event (application area)
// Shared by both maps, so an id stands in at most one of them; remove_listener with an id given
// out by listen erases nothing.
std::uint64_t g_next_listener = 1;

// The target may be a plain label or an object holding one: "main" and {"label": "main"} give the
// same result.
std::string target_label(const Args& a) {
  const json& t = a.need("target");
  if (t.is_string()) return t.get<std::string>();
  if (t.is_object()) return Args{t, a.op}.str("label");
  a.bad("target", "expected a window label");
}

}  // namespace

// A name that matches no branch returns without an answer; run_operation sees answered still false
// and sends the "not found" error.
void app_op(Ctx& c, std::string_view name) {
  if (name == "name") return c.ok(kProductName);
  if (name == "version") return c.ok(kVersion);
  if (name == "identifier") return c.ok(kIdentifier);
  if (name == "shell_version")
    return c.ok(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                "." + std::to_string(webkit_get_micro_version()));
  if (name == "bundle_type") return c.ok("run");  // the self-extracting installer
  if (name == "supports_multiple_windows") return c.ok(true);
  if (name == "register_listener") {
    auto id = g_next_listener++;
    // The right side of the assignment is evaluated first, so a missing event throws before an
    // entry is made; only the id is used up.
    g_app_listeners[id] = c.a.str("event");
    return c.ok(id);
  }
  if (name == "remove_listener") {
    const json& id = c.a.need("id");
    // An unknown id, or one that is not an unsigned number, removes nothing and the call still
    // succeeds.
    if (id.is_number_unsigned()) g_app_listeners.erase(id.get<std::uint64_t>());
    return c.ok(nullptr);
  }
}

void event_op(Ctx& c, std::string_view name) {
  if (name == "listen") {
    auto id = g_next_listener++;
    g_listeners[id] = c.a.str("event");
    return c.ok(id);
  }
  if (name == "unlisten") {
    const json& id = c.a.need("eventId");
    if (id.is_number_unsigned()) g_listeners.erase(id.get<std::uint64_t>());
    return c.ok(nullptr);
  }
  const auto event = c.a.str("event");
  const json* p = c.a.find("payload");
  // A missing payload and a null one both become "null", since find treats them alike. Invalid
  // UTF-8 is replaced in the dump instead of throwing.
  const std::string script = event_script(event, p ? p->dump(-1, ' ', false, json::error_handler_t::replace) : "null");
  if (name == "emit") run_script_everywhere(script);
  else if (name == "emit_to") {
    auto label = target_label(c.a);
    // Checked before sending, so that an unknown label fails the call with a message.
    if (!find_window(label)) throw Error("没有这个窗口：" + label);
    run_script_in(label, script);
  }
  return c.ok(nullptr);
}

}  // namespace tavik::shell::ops_detail
