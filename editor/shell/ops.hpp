#pragma once
// The shell's own operations that the permission table grants to the front
// end ("area|operation"): application, events, windows, web views, menus,
// tray icons, paths, images, resources and the open dialog. They run on the
// main thread; the shell installs them as the bridge's operation runner.
#include <functional>
#include <span>
#include <string_view>

#include "editor/shell/bridge.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tavik::shell {

// Runs operation `op` (without "plugin:"); false when the shell has none of
// that name. Arguments are a JSON object; a bad one fails the call with
// "invalid args `key` for command `plugin:op`: reason".
bool run_operation(std::string_view op, std::string_view args_json, const Caller& caller,
                   commands::Responder& respond);

// The operations the shell offers, in table order.
std::span<const std::string_view> operation_names();

// Events the shell sends for a chosen menu item ({"id": item id}).
inline constexpr std::string_view kMenuEvent = "tavik://menu-event";

// Called with each open dialog once it is shown (the self-test answers it).
void set_dialog_hook(std::function<void(GtkWidget* dialog)> hook);

// Releases every handle the front end holds (tray icons disappear).
void release_all_resources();

}  // namespace tavik::shell
