#pragma once
// The bridge between the page and the native side: a front-end call arrives
// as one JSON message {"id":n,"cmd":"name","args":{…}} from a page, is checked
// (origin and permission table) and goes to the command dispatcher or, for a
// "plugin:" name, to the shell's own operations; the answer goes back as a
// script call on the page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "editor/commands/dispatch.hpp"

namespace tavik::shell {

// Who calls: whether the page is of the app's own origin, and the label of
// its window.
struct Caller {
  bool own_origin = false;
  std::string label;
};

// Runs a granted shell operation ("area|operation", without "plugin:") with
// its JSON argument text; answers exactly once through `respond`. Returns
// false when the shell offers no such operation.
using OperationRunner = std::function<bool(std::string_view op, std::string_view args_json,
                                           const Caller& caller, commands::Responder& respond)>;
// Installed by the running shell; without one every granted operation is
// "not found".
void set_operation_runner(OperationRunner runner);

// Handles one front-end call. `respond` is called exactly once, maybe later
// and from another thread.
void handle_call(std::string_view name, std::string args_json, const Caller& caller,
                 commands::Responder respond);

// Handles one raw message from a page; answers with the script text to run on
// that page (through `reply`). A listener report of the app's own page is
// recorded (no answer). A message that is neither a well-formed call nor a
// listener report is dropped and false returned.
bool handle_message(std::string_view message, const Caller& caller,
                    std::function<void(std::string script)> reply);

// The script that settles call `id` on the page. A JSON answer goes as the
// command wrote it; raw bytes wait under a one-time address of the app's
// scheme, which the page fetches.
std::string answer_script(std::int64_t id, const commands::Answer& a);
// The script that hands an event to the page.
std::string event_script(std::string_view name, std::string_view payload_json);
// JSON text made safe to put into a script: U+2028 and U+2029 escaped.
std::string script_safe_json(std::string_view json);

// One-time addresses for byte answers: the bytes wait under a random path
// below kBytesPath until the page fetches them once (at most kBytesWaiting
// answers wait; the oldest goes first).
inline constexpr std::string_view kBytesPath = "/.bytes/";
inline constexpr std::size_t kBytesWaiting = 64;
// Keeps `bytes` and answers the full address ("tavik://app/.bytes/<hex>").
std::string stash_bytes(std::string bytes);
// Takes the bytes of a request path once; nothing for an unknown or used one.
std::optional<std::string> take_bytes(std::string_view request_path);

// The script the shell injects into its own pages before they run: the
// bridge object `window.__tavik`, and the handling of links that open
// outside the page.
std::string_view bridge_script();

// The events the main window's page listens for: the page's bridge reports
// the first listener of a name ({"listen":"name","on":true}) and the removal
// of the last ({"listen":"name","on":false}); a page load forgets them all.
bool page_listens(std::string_view event);
void forget_page_listeners();

// The message a call from a foreign origin gets.
inline constexpr std::string_view kForeignOrigin = "命令只接受编辑器自己的页面调用";

}  // namespace tavik::shell
