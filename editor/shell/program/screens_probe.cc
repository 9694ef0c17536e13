// Opens the venue's screen windows the way the editor does, without the main
// window, and prints where they ended up: for the editor tests under Xvfb.
// Prints "<label> <x> <y> <width> <height> <page title>" for each screen window,
// then "reload <n>", then whether screen_1 is visible after a close request.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <string>

#include "editor/playback/screens.hpp"
#include "editor/playback/windows.hpp"
#include "editor/shell/screens.hpp"

namespace {

using namespace tavik;

int g_tries = 300;  // 60 s at 200 ms
std::size_t g_count = 0;

WebKitWebView* view_of(GtkWidget* w) { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))); }

bool all_ready() {
  for (std::size_t i = 1; i <= g_count; ++i) {
    GtkWidget* w = shell::screen_window(playback::screen_label(i));
    if (!w || !gtk_widget_get_mapped(w)) return false;
    const char* title = webkit_web_view_get_title(view_of(w));
    if (!title || !*title) return false;
  }
  return true;
}

void report() {
  for (std::size_t i = 1; i <= g_count; ++i) {
    const std::string label = playback::screen_label(i);
    GtkWidget* w = shell::screen_window(label);
    GdkWindow* gw = gtk_widget_get_window(w);
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    std::cout << "[probe] " << label << " " << x << " " << y << " " << gdk_window_get_width(gw) << " "
              << gdk_window_get_height(gw) << " " << webkit_web_view_get_title(view_of(w)) << std::endl;
  }
  std::cout << "[probe] reload " << playback::reload_screen_windows() << std::endl;
  gtk_window_close(GTK_WINDOW(shell::screen_window("screen_1")));
  g_timeout_add(500, [](gpointer) -> gboolean {
    std::cout << "[probe] screen_1 visible=" << (gtk_widget_get_visible(shell::screen_window("screen_1")) ? "yes" : "no")
              << std::endl;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

gboolean poll(gpointer) {
  if (all_ready()) {
    report();
    return G_SOURCE_REMOVE;
  }
  if (--g_tries <= 0) {
    std::cout << "[probe] windows not ready" << std::endl;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "no display" << std::endl;
    return 2;
  }
  shell::register_screen_scheme(webkit_web_context_get_default());
  shell::install_screen_windows(nullptr);
  g_count = playback::stage_screens().size();
  g_idle_add([](gpointer) -> gboolean {
    playback::layout_screen_windows();
    g_timeout_add(200, poll, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  shell::remove_screen_windows();
  return 0;
}
