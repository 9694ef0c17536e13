#pragma once
// The windows whose pages talk to the shell: the main window, the windows the
// front end opens, and (looked up through screens.hpp) the screen windows.
// Each app window holds a vertical box with an optional menu bar above its
// web view. File drops onto a web view are taken by the shell and reported
// to the page as the events below. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tavik::shell {

// The events of a file drag over a window; payload {"paths":[…],
// "position":{"x","y"}} (physical pixels in the web view; "over" and "leave"
// without paths, "leave" without position).
inline constexpr std::string_view kDragEnter = "tavik://drag-enter";
inline constexpr std::string_view kDragOver = "tavik://drag-over";
inline constexpr std::string_view kDragDrop = "tavik://drag-drop";
inline constexpr std::string_view kDragLeave = "tavik://drag-leave";

struct AppWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* box = nullptr;  // the window's child: menu bar (when set) and view
};

// A web view of the default context with the bridge script injected and the
// page's messages handed to the bridge (take_message), which answers the
// page of the window `label`; the view carries `label`.
WebKitWebView* new_bridged_view(const std::string& label);

// Makes a window labelled `label` with a web view of the app's own origin
// loading `page` (a path of the app's files); not shown. The window is
// registered until it is destroyed.
AppWindow create_app_window(const std::string& label, const std::string& page);

// The registered app windows and the screen windows, by label.
std::vector<std::string> window_labels();
// Null when there is no such window.
GtkWidget* find_window(const std::string& label);
WebKitWebView* find_view(const std::string& label);
GtkWidget* find_box(const std::string& label);
// The label of a window or web view (empty when none).
std::string label_of(GtkWidget* window_or_view);

// Runs `fn` on the main thread, after what is waiting there; callable from any
// thread.
void on_main(std::function<void()> fn);

// Runs a script in one window's page, or in every window's page.
void run_script_in(const std::string& label, const std::string& script);
void run_script_everywhere(const std::string& script);

// A press of the left button on a window's page (root coordinates, event
// time).
struct ButtonPress {
  int x_root = 0, y_root = 0;
  std::uint32_t time = 0;
};
// The last press of the left button on the page of window `label`, when that
// button is still held; taken once (a drag follows one press).
std::optional<ButtonPress> take_held_press(const std::string& label);

// The paths the page gets for dropped file addresses: files of this host
// only (an address of another host is skipped), and names that are valid
// UTF-8 text, which a page can hold unchanged (the shown names of the others
// go to `refused`).
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris, std::vector<std::string>& refused);
// The text of a refused file name, for messages.
std::string shown_file_name(const std::string& name);

// The drop path as a drag reaches it: the same calls the drag handlers make.
// Used by the self-test, which has no second program to drag from.
void simulate_file_drop(const std::string& label, const std::vector<std::string>& paths, int x, int y,
                        bool drop);

}  // namespace tavik::shell
