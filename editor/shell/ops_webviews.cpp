// The shell's web view operations: the web views, a new window with a page of
// the editor's own, a view's place and size, and the developer tools.
#include "editor/shell/ops_internal.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "editor/shell/start.hpp"
#include "editor/shell/windows.hpp"

namespace tavik::shell::ops_detail {

// Listing and creating come first because neither needs an existing view. The remaining operations
// act on the view found by the request's label and throw when there is none.
void webview_op(Ctx& c, std::string_view name) {
  if (name == "get_all_webviews") {
    json all = json::array();
    // Window and view share one label here, so each window is listed as holding a single view of
    // the same name.
    for (const auto& l : window_labels()) all.push_back({{"label", l}, {"windowLabel", l}});
    return c.ok(all);
  }
  if (name == "create_webview_window") {
    const json* o = c.a.find("options");
    // The settings may sit under "options" or be the request's own arguments; both forms are read
    // through the same `oa`.
    const json& opts = o ? *o : c.a.j;
    Args oa{opts, c.a.op};
    auto label = oa.str("label");
    if (label.empty()) throw Error("窗口标签不能为空");
    if (find_window(label)) throw Error("窗口标签已被占用：" + label);
    const auto url = oa.opt_str("url").value_or("index.html");
    // Judged by its scheme and path: a query may hold any address.
    const auto page = app_page_path(url);
    if (!page) throw Error("新窗口只能显示编辑器自己的页面：" + url);
    // The label and page checks above come before this call, so a refused request leaves no window
    // behind.
    AppWindow w = create_app_window(label, *page);
    auto* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, oa.opt_str("title").value_or(std::string(kWindowTitle)).c_str());
    gtk_window_set_default_size(win, oa.opt_pixels("width").value_or(800),
                                oa.opt_pixels("height").value_or(600));
    // A position counts only when both coordinates are given; x alone is ignored. Fractions are
    // cut, so 10.7 becomes 10.
    auto x = oa.opt_number("x"), y = oa.opt_number("y");
    if (x && y) gtk_window_move(win, static_cast<int>(*x), static_cast<int>(*y));
    gtk_window_set_decorated(win, oa.flag("decorations", true));
    gtk_window_set_resizable(win, oa.flag("resizable", true));
    // Showing comes last, so the window first appears with its size, place and decorations already
    // set.
    if (oa.flag("visible", true)) gtk_widget_show_all(w.window);
    return c.ok(nullptr);
  }
  WebKitWebView* view = find_view(c.label());
  if (!view) throw Error("没有这个网页视图：" + c.label());
  GtkWidget* v = GTK_WIDGET(view);
  // GTK measures in logical pixels and the page is answered in device pixels: at scale 2, a view
  // 400 wide is reported as 800.
  const int sc = gtk_widget_get_scale_factor(v);
  if (name == "webview_position") {
    int x = 0, y = 0;
    // The view's own corner (0, 0) is expressed in its top-level window's coordinates, so the
    // answer is relative to that window, not to the screen.
    gtk_widget_translate_coordinates(v, gtk_widget_get_toplevel(v), 0, 0, &x, &y);
    return c.ok({{"x", x * sc}, {"y", y * sc}});
  }
  if (name == "webview_size") {
    return c.ok({{"width", gtk_widget_get_allocated_width(v) * sc},
                 {"height", gtk_widget_get_allocated_height(v) * sc}});
  }
  if (name == "internal_toggle_devtools") {
    // The inspector is available only with developer extras on, so the setting is switched on
    // before it is asked for.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector has a web view of its own only while it is open, which is how the toggle tells
    // which way to go.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return c.ok(nullptr);
  }
}

}  // namespace tavik::shell::ops_detail
