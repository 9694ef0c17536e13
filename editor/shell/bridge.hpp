#pragma once
// The bridge between the page and the native side: a front-end call arrives
// as one JSON message {"id":n,"cmd":"name","args":{…}} from a page, is checked
// (origin and permission table) and goes to the command dispatcher; the answer
// goes back as a script call on the page.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "editor/commands/dispatch.hpp"

namespace tavik::shell {

// Handles one front-end call. `own_origin` tells whether the calling page is
// the app's own origin. `respond` is called exactly once, maybe later and
// from another thread.
void handle_call(std::string_view name, std::string args_json, bool own_origin,
                 commands::Responder respond);

// Handles one raw message from a page; answers with the script text to run on
// that page (through `reply`). A listener report of the app's own page is
// recorded (no answer). A message that is neither a well-formed call nor a
// listener report is dropped and false returned.
bool handle_message(std::string_view message, bool own_origin,
                    std::function<void(std::string script)> reply);

// The script that settles call `id` on the page.
std::string answer_script(std::int64_t id, const commands::Answer& a);
// The script that hands an event to the page.
std::string event_script(std::string_view name, std::string_view payload_json);

// The script the shell injects into its own pages before they run.
std::string_view bridge_script();

// The events the main window's page listens for: the page's bridge reports
// the first listener of a name ({"listen":"name","on":true}) and the removal
// of the last ({"listen":"name","on":false}); a page load forgets them all.
bool page_listens(std::string_view event);
void forget_page_listeners();

// The message a call from a foreign origin gets.
inline constexpr std::string_view kForeignOrigin = "命令只接受编辑器自己的页面调用";

}  // namespace tavik::shell
