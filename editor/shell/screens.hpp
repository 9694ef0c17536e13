#pragma once
// The screen windows: one window a venue screen, labelled "screen_1" onward,
// each a web view showing its page through the "vrk-screen" scheme. They are
// opened and arranged through the playback hooks (editor/playback/windows.hpp)
// and kept until the program ends: a close request hides a screen window.
// Everything here runs on the GTK main thread; the hooks hand calls from other
// threads over to it.
#include <cstdint>
#include <string>
#include <vector>

typedef struct _GInputStream GInputStream;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tavik::playback {
struct ScreenResponse;
}

namespace tavik::shell {

// The body of a scheme response as the stream handed to the web view (a new
// reference) and its length in bytes: a served file streams from its
// descriptor, which the stream now owns. GLib reads a stream that cannot be
// polled (a regular file) in its worker threads, a chunk each time the web
// view asks, so the window's thread never reads the file.
GInputStream* screen_body_stream(playback::ScreenResponse& response, std::int64_t& length);

// Registers "vrk-screen" on the context; call before any window exists.
void register_screen_scheme(WebKitWebContext* context);

// Installs the playback hooks. `main_window` (may be null) picks the monitor
// the screens are arranged on.
void install_screen_windows(GtkWidget* main_window);
// Removes the hooks and destroys the screen windows.
void remove_screen_windows();

// Runs `script` in every screen window's page (events sent to all windows).
void run_in_screen_windows(const std::string& script);

// The window and web view of a label, or null; the labels.
GtkWidget* screen_window(const std::string& label);
WebKitWebView* screen_view(const std::string& label);
std::vector<std::string> screen_labels();

}  // namespace tavik::shell
