#pragma once
// The shell's own operations that the permission table grants to the front
// end ("area|operation"): application, events, windows, web views, menus,
// tray icons, paths, images, resources and the open dialog. They run on the
// main thread; the shell installs them as the bridge's operation runner.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "editor/shell/bridge.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tavik::shell {

// Runs operation `op` (without "plugin:"); false when the shell has none of
// that name. Arguments are a JSON object as the reader gives it (whole
// numbers from 0 up are unsigned); a bad one fails the call with
// "invalid args `key` for command `plugin:op`: reason".
bool run_operation(std::string_view op, const nlohmann::json& args, const Caller& caller,
                   commands::Responder& respond);

// The operations the shell offers, in table order.
std::span<const std::string_view> operation_names();

// Bounds of what the front end may have the shell keep. An image's pixels
// fit one byte answer (kImagePixelsMax × 4 = kBytesAnswerMax).
inline constexpr std::int64_t kImageSideMax = 16384;
inline constexpr std::int64_t kImagePixelsMax = std::int64_t(4) << 20;
// Items a menu shows, those of its submenus included.
inline constexpr std::size_t kMenuItemsMax = 1000;
inline constexpr std::string_view kTooManyMenuItems = "菜单项太多：一个菜单连同它的子菜单最多 1000 项";
// What start_dragging answers when the left button is not held.
inline constexpr std::string_view kNoDragPress = "没有按住鼠标左键，不能拖动窗口";

// Tray icon files go to a folder of the editor's own temporary folder; the
// page may name that folder (one plain name), nothing more.
inline constexpr std::string_view kTrayFolderNotAName =
    "托盘图标的临时文件夹只能是编辑器临时目录里的一个文件夹名：";

// Events the shell sends for a chosen menu item ({"id": item id}).
inline constexpr std::string_view kMenuEvent = "tavik://menu-event";

// Called with each open dialog once it is shown (the self-test answers it).
void set_dialog_hook(std::function<void(GtkWidget* dialog)> hook);

// Releases every handle the front end holds (tray icons disappear, and their
// icon files with their folders).
void release_all_resources();

}  // namespace tavik::shell
