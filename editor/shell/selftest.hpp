#pragma once
// The editor's self-test (TAVIK_EDITOR_SELFTEST=<screenshot.png>): drives the
// running editor through the paths a person uses and prints what it sees as
// lines "[selftest] …".
#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tavik::shell {

// What the self-test reaches of the running editor.
struct SelftestHost {
  GtkWidget* main_window = nullptr;
  WebKitWebView* view = nullptr;  // the main window's
  std::string screenshot;         // where the main window's picture goes
  std::function<bool()> tray_shown;
  std::function<void()> show_main_window;  // as the tray's "open" does
  std::function<GtkWidget*()> game_window;  // null when none is open
  std::function<void()> fail;               // ends the event loop with exit code 1
};

// Starts the self-test on the main thread's event loop, once the editor is
// set up; it ends with the editor's quit.
void start_selftest(SelftestHost host);

}  // namespace tavik::shell
