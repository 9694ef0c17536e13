// The shell's window operations: a window's place, size, monitors, state and
// title; dragging, minimising, maximising and closing it.
#include "editor/shell/ops_internal.hpp"

#include <gtk/gtk.h>

#include <string>

#include "editor/shell/windows.hpp"

namespace tavik::shell::ops_detail {

namespace {

// GDK gives logical units; each value is multiplied by the monitor's own scale factor. A 1920x1080
// monitor at x 1920 with scale 2 is reported as 3840x2160 at x 3840. No monitor becomes JSON null,
// so callers may pass a null pointer straight in.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const int sc = gdk_monitor_get_scale_factor(m);
  // The model name may be missing, and then "name" is null rather than an empty string.
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"position", {{"x", g.x * sc}, {"y", g.y * sc}}},
          {"size", {{"width", g.width * sc}, {"height", g.height * sc}}},
          {"workArea",
           {{"position", {{"x", wa.x * sc}, {"y", wa.y * sc}}},
            {"size", {{"width", wa.width * sc}, {"height", wa.height * sc}}}}},
          {"scaleFactor", sc}};
}

// A window that isn't realized yet has no GdkWindow; its state then reads as no flags set, so each
// state test on it answers false.
GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// A window of fixed size is left alone, which agrees with "is_maximizable" answering from the same
// resizable setting.
void toggle_maximize(GtkWindow* w) {
  if (!gtk_window_get_resizable(w)) return;
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
}

}  // namespace

int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// The list of labels is answered before c.window() because it concerns no particular window. After
// that `gw` may still be null until the window is realized, so each use of it is guarded, and
// sizes and positions leave multiplied by the window's scale `sc`.
void window_op(Ctx& c, std::string_view name) {
  if (name == "get_all_windows") return c.ok(window_labels());
  GtkWindow* w = c.window();
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  const int sc = scale_of(w);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  if (name == "scale_factor") return c.ok(sc);
  if (name == "inner_position" || name == "outer_position") {
    int x = 0, y = 0;
    if (gw) {
      if (name == "inner_position") {
        // The origin is the corner of the window's content on the screen, while the frame extents
        // below take in the window manager's title bar and borders. Without a GdkWindow both
        // positions stay at 0, 0.
        gdk_window_get_origin(gw, &x, &y);
      } else {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gw, &r);
        x = r.x;
        y = r.y;
      }
    }
    return c.ok({{"x", x * sc}, {"y", y * sc}});
  }
  if (name == "inner_size" || name == "outer_size") {
    int width = 0, height = 0;
    // The outer size needs the GdkWindow for its frame; without one it falls back to the inner
    // size.
    if (name == "outer_size" && gw) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      width = r.width;
      height = r.height;
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    return c.ok({{"width", width * sc}, {"height", height * sc}});
  }
  if (name == "current_monitor")
    return c.ok(monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr));
  if (name == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // A display may name no primary monitor, as on Wayland, so the first one stands in; null is
    // answered only when there are no monitors at all.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return c.ok(monitor_json(m));
  }
  if (name == "monitor_from_point") {
    // The point arrives in device pixels and is brought back to GDK's logical units with this
    // window's scale: at scale 2, x 3841 becomes 1920.
    const int x = c.a.pixels("x") / sc, y = c.a.pixels("y") / sc;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      // The right and bottom edges are excluded, so adjoining monitors don't both claim a point.
      // With two 1920-wide monitors side by side, x 1920 fails 1920 < 0 + 1920 on the first and
      // matches the second, which starts there.
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return c.ok(monitor_json(m));
    }
    return c.ok(nullptr);
  }
  if (name == "available_monitors") {
    json all = json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return c.ok(all);
  }
  if (name == "cursor_position") {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // Without a seat or a pointer device the position stays 0, 0 instead of failing.
    if (GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(p, nullptr, &x, &y);
    return c.ok({{"x", x * sc}, {"y", y * sc}});
  }
  if (name == "title") {
    const char* t = gtk_window_get_title(w);
    return c.ok(t ? t : "");
  }
  if (name == "theme") {
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                 nullptr);
    // g_object_get hands over a newly allocated string, so it is copied before being freed; a null
    // name becomes empty.
    std::string t = theme ? theme : "";
    g_free(theme);
    // Either the dark preference or the theme's name is enough: "Adwaita-dark" counts as dark with
    // the preference off, and plain "Adwaita" then counts as light.
    return c.ok(dark || t.ends_with("-dark") || t.ends_with("-Dark") ? "dark" : "light");
  }
  // Names of other platforms' window kinds: none here.
  if (name == "activity_name" || name == "scene_identifier") return c.ok(nullptr);
  // Read once for the fullscreen, minimized and always-on-top answers, which test single bits of
  // it.
  const GdkWindowState st = state_of(w);
  if (name == "is_fullscreen") return c.ok((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (name == "is_minimized") return c.ok((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (name == "is_maximized") return c.ok(gtk_window_is_maximized(w) != 0);
  if (name == "is_focused") return c.ok(gtk_window_is_active(w) != 0);
  if (name == "is_decorated") return c.ok(gtk_window_get_decorated(w) != 0);
  if (name == "is_resizable" || name == "is_maximizable") return c.ok(gtk_window_get_resizable(w) != 0);
  if (name == "is_minimizable") return c.ok(true);
  if (name == "is_closable") return c.ok(gtk_window_get_deletable(w) != 0);
  if (name == "is_visible") return c.ok(gtk_widget_get_visible(GTK_WIDGET(w)) != 0);
  if (name == "is_enabled") return c.ok(gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0);
  if (name == "is_always_on_top") return c.ok((st & GDK_WINDOW_STATE_ABOVE) != 0);
  if (name == "set_title") {
    gtk_window_set_title(w, c.a.str("value").c_str());
    return c.ok(nullptr);
  }
  if (name == "start_dragging") {
    // Only while the left button is held since its press on the window's
    // page: the move starts from that press.
    auto press = take_held_press(c.label());
    if (!press) throw Error(std::string(kNoDragPress));
    // Button 1 is the left button. The window manager takes over the move from here, using the
    // press's screen coordinates and time to tie the move to that press.
    gtk_window_begin_move_drag(w, 1, press->x_root, press->y_root, press->time);
    return c.ok(nullptr);
  }
  if (name == "minimize") {
    gtk_window_iconify(w);
    return c.ok(nullptr);
  }
  if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    toggle_maximize(w);
    return c.ok(nullptr);
  }
  if (name == "close") {
    // An ordinary close request: the main window's close handling decides.
    gtk_window_close(w);
    return c.ok(nullptr);
  }
}

}  // namespace tavik::shell::ops_detail
