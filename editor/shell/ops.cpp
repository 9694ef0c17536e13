#include "editor/shell/ops.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/temp_dir.hpp"
#include "editor/shell/bridge.hpp"
#include "editor/shell/paths.hpp"
#include "editor/shell/start.hpp"
#include "editor/shell/windows.hpp"
#include "engine/app/cmd.hpp"

namespace tavik::shell {

namespace {

using nlohmann::json;
using commands::Answer;

// ---- arguments ---------------------------------------------------------------

struct Args {
  const json& j;
  std::string_view op;

  [[noreturn]] void bad(std::string_view key, std::string_view reason) const {
    throw Error("invalid args `" + std::string(key) + "` for command `plugin:" + std::string(op) +
                "`: " + std::string(reason));
  }
  const json* find(std::string_view key) const {
    if (!j.is_object()) return nullptr;
    auto it = j.find(std::string(key));
    return it == j.end() || it->is_null() ? nullptr : &*it;
  }
  const json& need(std::string_view key) const {
    const json* v = find(key);
    if (!v) bad(key, "missing field `" + std::string(key) + "`");
    return *v;
  }
  std::string str(std::string_view key) const {
    const json& v = need(key);
    if (!v.is_string()) bad(key, "expected a string");
    return v.get<std::string>();
  }
  std::optional<std::string> opt_str(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad(key, "expected a string");
    return v->get<std::string>();
  }
  bool flag(std::string_view key, bool fallback) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_boolean()) bad(key, "expected a boolean");
    return v->get<bool>();
  }
  double number(std::string_view key) const {
    const json& v = need(key);
    if (!v.is_number()) bad(key, "expected a number");
    return v.get<double>();
  }
  std::optional<double> opt_number(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) bad(key, "expected a number");
    return v->get<double>();
  }
  // A number given as a pixel size or place, cut to a whole number; one that
  // does not fit an int is refused rather than converted.
  int pixels(std::string_view key) const { return to_int(key, number(key)); }
  std::optional<int> opt_pixels(std::string_view key) const {
    auto v = opt_number(key);
    if (!v) return std::nullopt;
    return to_int(key, *v);
  }
  // A place in a list of `end` items: a whole number from 0, at most `end`.
  std::size_t position(std::string_view key, std::size_t end) const {
    const double p = number(key);
    if (!(p >= 0) || p != std::floor(p)) bad(key, "expected a whole number from 0");
    return p >= static_cast<double>(end) ? end : static_cast<std::size_t>(p);
  }
  int to_int(std::string_view key, double v) const {
    if (!(v > static_cast<double>(INT_MIN) - 1 && v < static_cast<double>(INT_MAX) + 1))
      bad(key, "expected a number within the screen's range");
    return static_cast<int>(v);
  }
  std::uint32_t rid(std::string_view key = "rid") const {
    const json& v = need(key);
    if (!v.is_number_unsigned()) bad(key, "expected a resource id");
    return v.get<std::uint32_t>();
  }
  std::vector<std::string> strings(std::string_view key) const {
    const json& v = need(key);
    if (!v.is_array()) bad(key, "expected an array of strings");
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) bad(key, "expected an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Bytes as an array of numbers 0..255.
  std::string bytes(std::string_view key, std::size_t limit) const {
    const json& v = need(key);
    if (!v.is_array()) bad(key, "expected an array of bytes");
    if (v.size() > limit) bad(key, "too many bytes");
    std::string out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) bad(key, "expected an array of bytes");
      out.push_back(static_cast<char>(e.get<unsigned>()));
    }
    return out;
  }
};

struct Ctx {
  Args a;
  const Caller& caller;
  commands::Responder& respond;
  bool answered = false;

  void ok(const json& v) {
    answered = true;
    respond(Answer{Answer::Kind::Json, v.dump(-1, ' ', false, json::error_handler_t::replace)});
  }
  void bytes(std::string b) {
    answered = true;
    respond(Answer{Answer::Kind::Bytes, std::move(b)});
  }
  // The window the call names ("label"), or the caller's own.
  std::string label() const { return a.opt_str("label").value_or(caller.label); }
  GtkWindow* window() const {
    auto l = label();
    GtkWidget* w = find_window(l);
    if (!w) throw Error("没有这个窗口：" + l);
    return GTK_WINDOW(w);
  }
};

// ---- resources ---------------------------------------------------------------

struct Image {
  int width = 0, height = 0;
  std::string rgba;  // width*height*4, not premultiplied
};
struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Separator"
  std::string id, text, accelerator;
  bool enabled = true, checked = false;
  std::uint32_t icon = 0;
  std::vector<std::uint32_t> items;
};
struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  std::uint32_t menu = 0;
  std::string title, tooltip;
  bool visible = true, menu_on_left = true;
  std::uint32_t icon = 0;
  int icon_serial = 0;
  GtkWidget* shown_menu = nullptr;  // the menu the indicator was last given; destroyed when replaced
  std::string icon_file;            // the icon file it shows; removed when replaced
};
using Resource = std::variant<Image, MenuNode, Tray>;

// Handles the front end may hold at once (images, menu items, tray icons).
constexpr std::size_t kResourcesMax = 10000;
std::map<std::uint32_t, Resource> g_res;
std::uint32_t g_next_rid = 1;
std::map<std::string, std::uint32_t> g_window_menus;  // label → menu rid
std::string g_tray_dir;                                // where tray icon files go (once made)
std::string g_tray_folder_name;                        // the page's name for that folder, or none
std::function<void(GtkWidget*)> g_dialog_hook;
std::map<std::uint64_t, std::string> g_listeners;      // id → event (events area)
std::map<std::uint64_t, std::string> g_app_listeners;  // id → event (application area)
std::uint64_t g_next_listener = 1;

template <class T>
T& res(std::uint32_t rid) {
  auto it = g_res.find(rid);
  if (it == g_res.end() || !std::holds_alternative<T>(it->second))
    throw Error("没有这个资源：" + std::to_string(rid));
  return std::get<T>(it->second);
}

void need_room() {
  if (g_res.size() >= kResourcesMax)
    throw Error("前端保留的资源太多（最多 " + std::to_string(kResourcesMax) + " 个），请先释放不用的");
}

std::uint32_t keep(Resource r) {
  need_room();
  std::uint32_t rid = g_next_rid++;
  g_res.emplace(rid, std::move(r));
  return rid;
}

void emit_everywhere(std::string_view event, const json& payload) {
  run_script_everywhere(event_script(event, payload.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// ---- windows -----------------------------------------------------------------

int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const int sc = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"position", {{"x", g.x * sc}, {"y", g.y * sc}}},
          {"size", {{"width", g.width * sc}, {"height", g.height * sc}}},
          {"workArea",
           {{"position", {{"x", wa.x * sc}, {"y", wa.y * sc}}},
            {"size", {{"width", wa.width * sc}, {"height", wa.height * sc}}}}},
          {"scaleFactor", sc}};
}

GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

void toggle_maximize(GtkWindow* w) {
  if (!gtk_window_get_resizable(w)) return;
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
}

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
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return c.ok(monitor_json(m));
  }
  if (name == "monitor_from_point") {
    const int x = c.a.pixels("x") / sc, y = c.a.pixels("y") / sc;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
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
    std::string t = theme ? theme : "";
    g_free(theme);
    return c.ok(dark || t.ends_with("-dark") || t.ends_with("-Dark") ? "dark" : "light");
  }
  // Names of other platforms' window kinds: none here.
  if (name == "activity_name" || name == "scene_identifier") return c.ok(nullptr);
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

// ---- web views ---------------------------------------------------------------

void webview_op(Ctx& c, std::string_view name) {
  if (name == "get_all_webviews") {
    json all = json::array();
    for (const auto& l : window_labels()) all.push_back({{"label", l}, {"windowLabel", l}});
    return c.ok(all);
  }
  if (name == "create_webview_window") {
    const json* o = c.a.find("options");
    const json& opts = o ? *o : c.a.j;
    Args oa{opts, c.a.op};
    auto label = oa.str("label");
    if (label.empty()) throw Error("窗口标签不能为空");
    if (find_window(label)) throw Error("窗口标签已被占用：" + label);
    const auto url = oa.opt_str("url").value_or("index.html");
    // Judged by its scheme and path: a query may hold any address.
    const auto page = app_page_path(url);
    if (!page) throw Error("新窗口只能显示编辑器自己的页面：" + url);
    AppWindow w = create_app_window(label, *page);
    auto* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, oa.opt_str("title").value_or(std::string(kWindowTitle)).c_str());
    gtk_window_set_default_size(win, oa.opt_pixels("width").value_or(800),
                                oa.opt_pixels("height").value_or(600));
    auto x = oa.opt_number("x"), y = oa.opt_number("y");
    if (x && y) gtk_window_move(win, static_cast<int>(*x), static_cast<int>(*y));
    gtk_window_set_decorated(win, oa.flag("decorations", true));
    gtk_window_set_resizable(win, oa.flag("resizable", true));
    if (oa.flag("visible", true)) gtk_widget_show_all(w.window);
    return c.ok(nullptr);
  }
  WebKitWebView* view = find_view(c.label());
  if (!view) throw Error("没有这个网页视图：" + c.label());
  GtkWidget* v = GTK_WIDGET(view);
  const int sc = gtk_widget_get_scale_factor(v);
  if (name == "webview_position") {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(v, gtk_widget_get_toplevel(v), 0, 0, &x, &y);
    return c.ok({{"x", x * sc}, {"y", y * sc}});
  }
  if (name == "webview_size") {
    return c.ok({{"width", gtk_widget_get_allocated_width(v) * sc},
                 {"height", gtk_widget_get_allocated_height(v) * sc}});
  }
  if (name == "internal_toggle_devtools") {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return c.ok(nullptr);
  }
}

// ---- menus -------------------------------------------------------------------

// "CmdOrCtrl+Shift+S" → "<Control><Shift>s"
std::string gtk_accelerator(std::string_view accel) {
  std::string out, key;
  std::size_t i = 0;
  while (i <= accel.size()) {
    auto j = accel.find('+', i);
    if (j == std::string_view::npos) j = accel.size();
    std::string part(accel.substr(i, j - i));
    i = j + 1;
    std::string low = part;
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (low == "ctrl" || low == "control" || low == "cmdorctrl" || low == "commandorcontrol") out += "<Control>";
    else if (low == "shift") out += "<Shift>";
    else if (low == "alt" || low == "option") out += "<Alt>";
    else if (low == "super" || low == "meta" || low == "cmd" || low == "command") out += "<Super>";
    else key = part.size() == 1 ? low : part;
  }
  return out + key;
}

GtkWidget* build_item(std::uint32_t rid, int depth);

void fill_shell(GtkWidget* shell, const MenuNode& m, int depth) {
  for (auto child : m.items)
    if (GtkWidget* it = build_item(child, depth + 1)) gtk_menu_shell_append(GTK_MENU_SHELL(shell), it);
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto rid = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
  auto it = g_res.find(rid);
  if (it == g_res.end() || !std::holds_alternative<MenuNode>(it->second)) return;
  auto& node = std::get<MenuNode>(it->second);
  if (node.kind == "Check") node.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  emit_everywhere(kMenuEvent, {{"id", node.id}});
}

GtkWidget* build_item(std::uint32_t rid, int depth) {
  if (depth > 16) return nullptr;
  auto it = g_res.find(rid);
  if (it == g_res.end() || !std::holds_alternative<MenuNode>(it->second)) return nullptr;
  const auto& n = std::get<MenuNode>(it->second);
  if (n.kind == "Separator") return gtk_separator_menu_item_new();
  GtkWidget* item = n.kind == "Check" ? gtk_check_menu_item_new_with_mnemonic(n.text.c_str())
                                      : gtk_menu_item_new_with_mnemonic(n.text.c_str());
  if (n.kind == "Check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n.checked);
  gtk_widget_set_sensitive(item, n.enabled);
  if (!n.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_accelerator(n.accelerator).c_str(), &key, &mods);
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label) && key)
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  if (n.kind == "Submenu" || n.kind == "Menu") {
    GtkWidget* sub = gtk_menu_new();
    fill_shell(sub, n, depth);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
  } else {
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), GUINT_TO_POINTER(rid));
  }
  return item;
}

GtkWidget* build_menu(std::uint32_t rid) {
  GtkWidget* menu = gtk_menu_new();
  fill_shell(menu, res<MenuNode>(rid), 0);
  gtk_widget_show_all(menu);
  return menu;
}

void set_window_menu(const std::string& label, std::uint32_t rid) {
  GtkWidget* box = find_box(label);
  if (!box) throw Error("这个窗口不能放菜单栏：" + label);
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "menubar"))) gtk_widget_destroy(old);
  GtkWidget* bar = gtk_menu_bar_new();
  fill_shell(bar, res<MenuNode>(rid), 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  g_object_set_data(G_OBJECT(box), "menubar", bar);
  g_window_menus[label] = rid;
}

void refresh_tray_menu(Tray& t);

// Shown menus follow changes of their items.
void refresh_menus() {
  for (auto it = g_window_menus.begin(); it != g_window_menus.end();) {
    GtkWidget* box = find_box(it->first);
    if (!box || !g_res.count(it->second)) {
      // A released menu leaves its window.
      if (box)
        if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "menubar"))) {
          gtk_widget_destroy(bar);
          g_object_set_data(G_OBJECT(box), "menubar", nullptr);
        }
      it = g_window_menus.erase(it);
      continue;
    }
    set_window_menu(it->first, it->second);
    ++it;
  }
  for (auto& [rid, r] : g_res)
    if (auto* t = std::get_if<Tray>(&r)) refresh_tray_menu(*t);
}

json item_json(std::uint32_t rid) {
  const auto& n = res<MenuNode>(rid);
  return {{"rid", rid}, {"id", n.id}, {"kind", n.kind}};
}

std::uint32_t new_menu_node(const std::string& kind, const json& opts, std::string_view op, int depth = 0) {
  static const std::vector<std::string_view> kinds = {"Menu", "Submenu", "MenuItem", "Check", "Separator", "Icon"};
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    throw Error("invalid args `kind` for command `plugin:" + std::string(op) + "`: unknown kind `" + kind + "`");
  Args o{opts, op};
  MenuNode n;
  n.kind = kind == "Icon" ? "MenuItem" : kind;
  n.id = o.opt_str("id").value_or("");
  n.text = o.opt_str("text").value_or("");
  n.enabled = o.flag("enabled", true);
  n.checked = o.flag("checked", false);
  n.accelerator = o.opt_str("accelerator").value_or("");
  if (const json* items = o.find("items")) {
    if (!items->is_array()) o.bad("items", "expected an array");
    for (const auto& e : *items) {
      if (e.is_number_unsigned()) {
        res<MenuNode>(e.get<std::uint32_t>());
        n.items.push_back(e.get<std::uint32_t>());
      } else if (e.is_object() && depth < 16) {
        Args ea{e, op};
        n.items.push_back(new_menu_node(ea.opt_str("kind").value_or("MenuItem"), e, op, depth + 1));
      } else {
        o.bad("items", "expected resource ids or item options");
      }
    }
  }
  if (n.id.empty()) n.id = "item-" + std::to_string(g_next_rid);
  return keep(std::move(n));
}

// Whether menu `from` holds `target`, itself or in any of its submenus.
bool holds(std::uint32_t from, std::uint32_t target) {
  std::vector<std::uint32_t> todo{from};
  std::set<std::uint32_t> seen;
  while (!todo.empty()) {
    const auto r = todo.back();
    todo.pop_back();
    if (r == target) return true;
    if (!seen.insert(r).second) continue;
    auto it = g_res.find(r);
    if (it == g_res.end()) continue;
    if (const auto* m = std::get_if<MenuNode>(&it->second)) todo.insert(todo.end(), m->items.begin(), m->items.end());
  }
  return false;
}

// The items a menu shows, its submenus' items included (an item held twice
// counts twice); stops counting above kMenuItemsMax. Menus hold no cycles.
std::size_t shown_items(std::uint32_t rid, std::map<std::uint32_t, std::size_t>& memo) {
  if (auto it = memo.find(rid); it != memo.end()) return it->second;
  std::size_t n = 0;
  auto it = g_res.find(rid);
  if (it != g_res.end())
    if (const auto* m = std::get_if<MenuNode>(&it->second))
      for (auto child : m->items) {
        n += 1 + shown_items(child, memo);
        if (n > kMenuItemsMax) break;
      }
  n = std::min(n, kMenuItemsMax + 1);
  memo[rid] = n;
  return n;
}

void check_menu_sizes() {
  std::map<std::uint32_t, std::size_t> memo;
  for (const auto& [rid, r] : g_res)
    if (std::holds_alternative<MenuNode>(r) && shown_items(rid, memo) > kMenuItemsMax)
      throw Error(std::string(kTooManyMenuItems));
}

// A new menu node with its inline items; nothing is kept when it fails.
std::uint32_t new_menu(const std::string& kind, const json& opts, std::string_view op) {
  const auto first = g_next_rid;
  try {
    auto rid = new_menu_node(kind, opts, op);
    check_menu_sizes();
    return rid;
  } catch (...) {
    for (auto r = first; r < g_next_rid; ++r) g_res.erase(r);
    throw;
  }
}

std::vector<std::uint32_t> rids(const Args& a, std::string_view key) {
  const json& v = a.need(key);
  std::vector<std::uint32_t> out;
  if (v.is_number_unsigned()) out.push_back(v.get<std::uint32_t>());
  else if (v.is_array())
    for (const auto& e : v) {
      if (!e.is_number_unsigned()) a.bad(key, "expected resource ids");
      out.push_back(e.get<std::uint32_t>());
    }
  else a.bad(key, "expected resource ids");
  for (auto r : out) res<MenuNode>(r);
  return out;
}

void menu_op(Ctx& c, std::string_view name) {
  if (name == "new") {
    const json* o = c.a.find("options");
    auto rid = new_menu(c.a.str("kind"), o ? *o : json::object(), c.a.op);
    return c.ok({rid, res<MenuNode>(rid).id});
  }
  if (name == "create_default") {
    // A window menu holding the window's own operations.
    json items = json::array({{{"kind", "MenuItem"}, {"id", "minimize"}, {"text", "最小化"}},
                              {{"kind", "MenuItem"}, {"id", "close"}, {"text", "关闭窗口"}}});
    auto sub = new_menu("Submenu", {{"id", "window"}, {"text", "窗口"}, {"items", items}}, c.a.op);
    auto rid = new_menu("Menu", {{"items", json::array({sub})}}, c.a.op);
    return c.ok({rid, res<MenuNode>(rid).id});
  }
  const auto rid = c.a.rid();
  auto& m = res<MenuNode>(rid);
  if (name == "append" || name == "prepend" || name == "insert") {
    auto add = rids(c.a, "items");
    for (auto r : add)
      if (holds(r, rid)) throw Error("菜单不能包含它自己：" + m.id);
    std::size_t at = name == "append" ? m.items.size() : 0;
    if (name == "insert") at = c.a.position("position", m.items.size());
    m.items.insert(m.items.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
    try {
      check_menu_sizes();
    } catch (const Error&) {
      m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(at),
                    m.items.begin() + static_cast<std::ptrdiff_t>(at + add.size()));
      throw;
    }
    refresh_menus();
    return c.ok(nullptr);
  }
  if (name == "remove") {
    auto item = c.a.rid("item");
    m.items.erase(std::remove(m.items.begin(), m.items.end(), item), m.items.end());
    refresh_menus();
    return c.ok(nullptr);
  }
  if (name == "remove_at") {
    auto at = c.a.position("position", m.items.size());
    if (at >= m.items.size()) return c.ok(nullptr);
    auto removed = m.items[at];
    m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(at));
    refresh_menus();
    return c.ok(item_json(removed));
  }
  if (name == "items") {
    json all = json::array();
    for (auto r : m.items)
      if (g_res.count(r)) all.push_back(item_json(r));
    return c.ok(all);
  }
  if (name == "get") {
    auto id = c.a.str("id");
    for (auto r : m.items)
      if (g_res.count(r) && res<MenuNode>(r).id == id) return c.ok(item_json(r));
    return c.ok(nullptr);
  }
  if (name == "popup") {
    GtkWindow* w = c.window();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw) throw Error("窗口还没有显示，不能弹出菜单");
    GtkWidget* menu = build_menu(rid);
    const int sc = scale_of(w);
    GdkRectangle at{0, 0, 1, 1};
    if (const json* p = c.a.find("at"); p && p->is_object()) {
      Args pa{*p, c.a.op};
      at.x = pa.pixels("x") / sc;
      at.y = pa.pixels("y") / sc;
    }
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* s, gpointer) {
                       g_idle_add([](gpointer d) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(d));
                         return G_SOURCE_REMOVE;
                       }, s);
                     }),
                     nullptr);
    gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return c.ok(nullptr);
  }
  if (name == "set_as_window_menu") {
    set_window_menu(c.label(), rid);
    return c.ok(nullptr);
  }
  if (name == "set_as_app_menu") {
    for (const auto& l : window_labels())
      if (find_box(l)) set_window_menu(l, rid);
    return c.ok(nullptr);
  }
  // The menu bar of another platform's application: nothing to attach to here.
  if (name == "set_as_windows_menu_for_nsapp" || name == "set_as_help_menu_for_nsapp") return c.ok(nullptr);
  if (name == "text") return c.ok(m.text);
  if (name == "is_enabled") return c.ok(m.enabled);
  if (name == "is_checked") return c.ok(m.checked);
  if (name == "set_text") m.text = c.a.str("text");
  else if (name == "set_enabled") m.enabled = c.a.flag("enabled", true);
  else if (name == "set_checked") m.checked = c.a.flag("checked", false);
  else if (name == "set_accelerator") m.accelerator = c.a.opt_str("accelerator").value_or("");
  else if (name == "set_icon") m.icon = c.a.find("icon") ? c.a.rid("icon") : 0;
  refresh_menus();
  return c.ok(nullptr);
}

// ---- tray --------------------------------------------------------------------

// The tray's menu, held by a reference of its own: destroyed and let go.
void drop_tray_menu(Tray& t) {
  if (!t.shown_menu) return;
  gtk_widget_destroy(t.shown_menu);
  g_object_unref(t.shown_menu);
  t.shown_menu = nullptr;
}

// Each change gives the indicator a new menu; the one it showed before is
// destroyed (the indicator only lets go of its own reference, and others,
// such as the menu's copy for the desktop's tray, may still hold it).
void refresh_tray_menu(Tray& t) {
  if (!t.indicator) return;
  GtkWidget* menu = t.menu && g_res.count(t.menu) ? build_menu(t.menu) : gtk_menu_new();
  g_object_ref_sink(menu);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(t.indicator, GTK_MENU(menu));
  drop_tray_menu(t);
  t.shown_menu = menu;
}

// The icon files on disk and the folders made or used for them: removed at
// quit, and by a signal that ends the editor (on its own thread).
struct IconFiles {
  std::mutex mu;
  std::set<std::string> files, folders;

  void remove_all() {
    std::lock_guard lock(mu);
    for (const auto& f : files) ::unlink(f.c_str());
    for (const auto& d : folders) ::rmdir(d.c_str());  // once empty: a folder the page named may hold another run's
    files.clear();
    folders.clear();
  }
};
IconFiles& icon_files() {
  static IconFiles* files = [] {
    auto* f = new IconFiles();  // never destroyed: a signal may come at any time
    cmd::on_interrupt([f] { f->remove_all(); });
    return f;
  }();
  return *files;
}

// The folder of the tray icon files, inside this user's private temporary
// folder: a folder of this run's own ("tray-XXXXXX"), or the folder the page
// named there. Made (0700) on first use.
std::string tray_dir() {
  if (!g_tray_dir.empty()) return g_tray_dir;
  const std::string base = sys::private_temp_dir().string();
  std::string dir;
  if (g_tray_folder_name.empty()) {
    std::string pattern = base + "/tray-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw Error("托盘图标的临时文件夹没建起来：" + pattern);
    dir = pattern;
  } else {
    dir = base + "/" + g_tray_folder_name;
    struct stat st {};
    if (::mkdir(dir.c_str(), 0700) != 0 &&
        !(errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()))
      throw Error("托盘图标的临时文件夹没建起来：" + dir);
  }
  {
    auto& icons = icon_files();
    std::lock_guard lock(icons.mu);
    icons.folders.insert(dir);
  }
  g_tray_dir = dir;
  return g_tray_dir;
}

void remove_icon_file(Tray& t) {
  if (t.icon_file.empty()) return;
  ::unlink(t.icon_file.c_str());
  auto& icons = icon_files();
  std::lock_guard lock(icons.mu);
  icons.files.erase(t.icon_file);
  t.icon_file.clear();
}

GdkPixbuf* pixbuf_of(const Image& img) {
  auto* copy = new std::string(img.rgba);
  return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(copy->data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                  img.width, img.height, img.width * 4,
                                  [](guchar*, gpointer d) { delete static_cast<std::string*>(d); }, copy);
}

// Puts `dir` on the icon theme's search path unless it is there already.
// Without a tray host to talk to (no session bus, or none on the bus) the
// indicator library shows an icon of its own; each time it updates that icon
// it looks for the indicator's icon folder on this path with a loop that only
// stops at the folder: when the folder is missing it reads past the end of
// the list and the editor crashes. With the folder on the path first, that
// loop always finds it.
void add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = path[i] && dir == path[i];
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

void set_tray_icon(Tray& t, std::uint32_t image) {
  t.icon = image;
  if (!t.indicator || !image) return;
  const Image& img = res<Image>(image);
  const std::string dir = tray_dir();
  const std::string name = "tray-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(t.indicator)) + "-" +
                           std::to_string(++t.icon_serial);
  const std::string file = dir + "/" + name + ".png";
  GdkPixbuf* pb = pixbuf_of(img);
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pb);
  std::string bytes = encoded ? std::string(png, size) : std::string();
  g_free(png);
  if (!encoded) throw Error("托盘图标没写出来：" + file);
  auto& icons = icon_files();
  {
    std::lock_guard lock(icons.mu);
    icons.files.insert(file);
  }
  try {
    fsx::atomic_write(file, bytes);
  } catch (const Error& e) {
    std::lock_guard lock(icons.mu);
    icons.files.erase(file);
    throw Error("托盘图标没写出来：" + file, e);
  }
  add_icon_search_path(dir);  // before the indicator knows the folder
  app_indicator_set_icon_theme_path(t.indicator, dir.c_str());
  app_indicator_set_icon_full(t.indicator, name.c_str(), t.tooltip.c_str());
  // The icon shown before is no longer needed.
  remove_icon_file(t);
  t.icon_file = file;
}

Tray* tray_by_id(const std::string& id, std::uint32_t* rid_out = nullptr) {
  for (auto& [rid, r] : g_res)
    if (auto* t = std::get_if<Tray>(&r); t && t->id == id) {
      if (rid_out) *rid_out = rid;
      return t;
    }
  return nullptr;
}

void drop_tray(Tray& t) {
  drop_tray_menu(t);
  if (t.indicator) {
    app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(t.indicator);
  }
  t.indicator = nullptr;
  remove_icon_file(t);
}

void tray_op(Ctx& c, std::string_view name) {
  if (name == "new") {
    const json* o = c.a.find("options");
    Args oa{o ? *o : c.a.j, c.a.op};
    Tray t;
    t.id = oa.opt_str("id").value_or("tray-" + std::to_string(g_next_rid));
    if (tray_by_id(t.id)) throw Error("托盘图标的 id 已被占用：" + t.id);
    need_room();
    t.indicator = app_indicator_new(t.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!t.indicator) throw Error("托盘图标没建起来");
    try {
      t.title = oa.opt_str("title").value_or("");
      t.tooltip = oa.opt_str("tooltip").value_or(t.title);
      if (oa.find("menu")) t.menu = oa.rid("menu"), res<MenuNode>(t.menu);
      t.menu_on_left = oa.flag("showMenuOnLeftClick", true);
      app_indicator_set_title(t.indicator, (t.tooltip.empty() ? t.title : t.tooltip).c_str());
      if (!t.title.empty()) app_indicator_set_label(t.indicator, t.title.c_str(), "");
      refresh_tray_menu(t);
      if (oa.find("icon")) set_tray_icon(t, oa.rid("icon"));
    } catch (...) {
      drop_tray(t);  // nothing of it stays
      throw;
    }
    app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
    auto id = t.id;
    auto rid = keep(std::move(t));
    return c.ok({rid, id});
  }
  if (name == "get_by_id") {
    std::uint32_t rid = 0;
    if (tray_by_id(c.a.str("id"), &rid)) return c.ok(rid);
    return c.ok(nullptr);
  }
  if (name == "remove_by_id") {
    std::uint32_t rid = 0;
    if (Tray* t = tray_by_id(c.a.str("id"), &rid)) {
      drop_tray(*t);
      g_res.erase(rid);
    }
    return c.ok(nullptr);
  }
  if (name == "set_temp_dir_path") {
    // A folder of the editor's own temporary folder, named by the page; none
    // goes back to this run's own.
    auto p = c.a.opt_str("path").value_or("");
    if (!p.empty() && !fsx::is_plain_name(p)) throw Error(std::string(kTrayFolderNotAName) + p);
    if (p != g_tray_folder_name) g_tray_dir.clear();
    g_tray_folder_name = p;
    return c.ok(nullptr);
  }
  auto& t = res<Tray>(c.a.rid());
  if (name == "set_icon") set_tray_icon(t, c.a.find("icon") ? c.a.rid("icon") : 0);
  else if (name == "set_icon_as_template") (void)c.a.flag("asTemplate", false);  // no template images here
  else if (name == "set_menu") {
    t.menu = c.a.find("menu") ? c.a.rid("menu") : 0;
    if (t.menu) res<MenuNode>(t.menu);
    refresh_tray_menu(t);
  } else if (name == "set_show_menu_on_left_click") t.menu_on_left = c.a.flag("onLeft", true);
  else if (name == "set_title") {
    t.title = c.a.opt_str("title").value_or("");
    app_indicator_set_label(t.indicator, t.title.c_str(), "");
  } else if (name == "set_tooltip") {
    t.tooltip = c.a.opt_str("tooltip").value_or("");
    app_indicator_set_title(t.indicator, t.tooltip.c_str());
  } else if (name == "set_visible") {
    t.visible = c.a.flag("visible", true);
    app_indicator_set_status(t.indicator, t.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  return c.ok(nullptr);
}

// ---- images ------------------------------------------------------------------

constexpr std::size_t kMaxImageBytes = std::size_t(64) << 20;  // an encoded image

std::string too_big(std::int64_t width, std::int64_t height) {
  return "图片太大：" + std::to_string(width) + "×" + std::to_string(height) + " 像素，最多 " +
         std::to_string(kImagePixelsMax) + " 像素、每边最多 " + std::to_string(kImageSideMax) + " 像素";
}

bool size_allowed(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kImageSideMax && height <= kImageSideMax &&
         width * height <= kImagePixelsMax;
}

Image image_of(GdkPixbuf* pb) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  Image img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.reserve(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    img.rgba.append(reinterpret_cast<const char*>(px + static_cast<std::ptrdiff_t>(y) * stride),
                    static_cast<std::size_t>(img.width) * 4);
  g_object_unref(rgba);
  return img;
}

// What the loader has told of an image while it decodes.
struct Decoding {
  std::int64_t width = 0, height = 0;
  bool refused = false;          // too large: stopped at its size
  std::vector<bool> rows;        // the rows it reported decoded
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* d = static_cast<Decoding*>(data);
  d->width = width;
  d->height = height;
  if (!size_allowed(width, height)) {
    d->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);  // the decoder stops before it allocates
    return;
  }
  d->rows.assign(static_cast<std::size_t>(height), false);
}

void on_area_updated(GdkPixbufLoader*, int, int y, int, int h, gpointer data) {
  auto* d = static_cast<Decoding*>(data);
  const auto n = static_cast<std::int64_t>(d->rows.size());
  for (std::int64_t r = std::max<std::int64_t>(y, 0); r < std::min<std::int64_t>(std::int64_t(y) + h, n); ++r)
    d->rows[static_cast<std::size_t>(r)] = true;
}

// Decodes an image: its size is read first and a too large one refused
// before any pixel is decoded; an image whose data ends before its last row
// is refused.
Image decode(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Decoding d;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &d);
  g_signal_connect(loader, "area-updated", G_CALLBACK(on_area_updated), &d);
  GError* err = nullptr;
  bool ok = true;
  constexpr std::size_t kChunk = 64 << 10;
  for (std::size_t at = 0; ok && !d.refused && at < bytes.size(); at += kChunk) {
    const auto n = std::min(kChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &err);
  }
  // A failed write has closed the loader already.
  if (ok) ok = gdk_pixbuf_loader_close(loader, d.refused ? nullptr : &err);
  std::string why = err ? err->message : "不是能识别的图片";
  if (err) g_error_free(err);
  GdkPixbuf* pb = ok && !d.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  const bool whole = !d.rows.empty() && std::all_of(d.rows.begin(), d.rows.end(), [](bool r) { return r; });
  std::optional<Image> img;
  if (pb && whole && size_allowed(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb))) img = image_of(pb);
  g_signal_handlers_disconnect_by_data(loader, &d);
  g_object_unref(loader);
  if (d.refused) throw Error(too_big(d.width, d.height));
  if (!pb) throw Error("图片读不出来：" + why);
  if (!whole) throw Error("图片读不出来：图片的数据不完整");
  if (!img) throw Error(too_big(d.width, d.height));
  return std::move(*img);
}

void image_op(Ctx& c, std::string_view name) {
  if (name == "new") {
    const double w = c.a.number("width"), h = c.a.number("height");
    if (w < 1 || h < 1 || w > kImageSideMax || h > kImageSideMax || w != static_cast<int>(w) ||
        h != static_cast<int>(h))
      c.a.bad("width", "expected a size from 1 to 16384");
    if (!size_allowed(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)))
      throw Error(too_big(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)));
    Image img{static_cast<int>(w), static_cast<int>(h),
              c.a.bytes("rgba", static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
    if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
      c.a.bad("rgba", "expected width × height × 4 bytes");
    return c.ok(keep(std::move(img)));
  }
  if (name == "from_bytes") return c.ok(keep(decode(c.a.bytes("bytes", kMaxImageBytes))));
  if (name == "from_path") {
    auto path = c.a.str("path");
    // A regular file of bounded size only (no FIFO or device to hang on),
    // its size looked at on the opened file before it is read.
    std::optional<std::string> bytes;
    std::uint64_t size = 0;
    try {
      bytes = fsx::read_file_at_most(path, kMaxImageBytes, size);
    } catch (const Error&) {
      throw Error("图片文件读不出来：" + path);
    }
    if (!bytes) throw Error("图片文件太大：" + path);
    return c.ok(keep(decode(*bytes)));
  }
  const auto& img = res<Image>(c.a.rid());
  if (name == "rgba") return c.bytes(img.rgba);
  if (name == "size") return c.ok({{"width", img.width}, {"height", img.height}});
}

void resources_op(Ctx& c, std::string_view name) {
  if (name != "close") return;
  const auto rid = c.a.rid();
  auto it = g_res.find(rid);
  if (it != g_res.end()) {
    if (auto* t = std::get_if<Tray>(&it->second)) drop_tray(*t);
    g_res.erase(it);
    refresh_menus();
  }
  c.ok(nullptr);
}

// ---- paths -------------------------------------------------------------------

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

void path_op(Ctx& c, std::string_view name) {
  if (name == "resolve_directory") {
    auto dir = c.a.str("directory");
    auto base = base_folder(dir);
    if (!base) throw Error("找不到这个文件夹：" + dir);
    auto sub = c.a.opt_str("path");
    return c.ok(sub && !sub->empty() ? join_paths({*base, *sub}) : *base);
  }
  if (name == "resolve") return c.ok(resolve_paths(c.a.strings("paths"), cwd()));
  if (name == "join") return c.ok(join_paths(c.a.strings("paths")));
  auto p = c.a.str("path");
  if (name == "normalize") return c.ok(normalize_path(p));
  if (name == "dirname") return c.ok(path_dirname(p));
  if (name == "extname") return c.ok(path_extname(p));
  if (name == "basename") return c.ok(path_basename(p, c.a.opt_str("ext").value_or("")));
  if (name == "is_absolute") return c.ok(path_is_absolute(p));
}

// ---- application and events --------------------------------------------------

void app_op(Ctx& c, std::string_view name) {
  if (name == "name") return c.ok(kProductName);
  if (name == "version") return c.ok(kVersion);
  if (name == "identifier") return c.ok(kIdentifier);
  if (name == "shell_version")
    return c.ok(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                "." + std::to_string(webkit_get_micro_version()));
  if (name == "bundle_type") return c.ok("run");  // the self-extracting installer
  if (name == "supports_multiple_windows") return c.ok(true);
  if (name == "register_listener") {
    auto id = g_next_listener++;
    g_app_listeners[id] = c.a.str("event");
    return c.ok(id);
  }
  if (name == "remove_listener") {
    const json& id = c.a.need("id");
    if (id.is_number_unsigned()) g_app_listeners.erase(id.get<std::uint64_t>());
    return c.ok(nullptr);
  }
}

std::string target_label(const Args& a) {
  const json& t = a.need("target");
  if (t.is_string()) return t.get<std::string>();
  if (t.is_object()) return Args{t, a.op}.str("label");
  a.bad("target", "expected a window label");
}

void event_op(Ctx& c, std::string_view name) {
  if (name == "listen") {
    auto id = g_next_listener++;
    g_listeners[id] = c.a.str("event");
    return c.ok(id);
  }
  if (name == "unlisten") {
    const json& id = c.a.need("eventId");
    if (id.is_number_unsigned()) g_listeners.erase(id.get<std::uint64_t>());
    return c.ok(nullptr);
  }
  const auto event = c.a.str("event");
  const json* p = c.a.find("payload");
  const std::string script = event_script(event, p ? p->dump(-1, ' ', false, json::error_handler_t::replace) : "null");
  if (name == "emit") run_script_everywhere(script);
  else if (name == "emit_to") {
    auto label = target_label(c.a);
    if (!find_window(label)) throw Error("没有这个窗口：" + label);
    run_script_in(label, script);
  }
  return c.ok(nullptr);
}

// ---- dialogs -----------------------------------------------------------------

void dialog_op(Ctx& c, std::string_view name) {
  if (name != "open") return;
  const json* o = c.a.find("options");
  Args oa{o ? *o : c.a.j, c.a.op};
  const bool folder = oa.flag("directory", false), multiple = oa.flag("multiple", false);
  GtkWindow* parent = GTK_WINDOW(find_window(c.caller.label));
  GtkWidget* d = gtk_file_chooser_dialog_new(
      oa.opt_str("title").value_or(folder ? "选择文件夹" : "选择文件").c_str(), parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
      "打开", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (auto def = oa.opt_str("defaultPath")) {
    if (g_file_test(def->c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, def->c_str());
    else gtk_file_chooser_set_filename(chooser, def->c_str());
  }
  if (const json* filters = oa.find("filters"); filters && filters->is_array()) {
    for (const auto& f : *filters) {
      Args fa{f, c.a.op};
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, fa.opt_str("name").value_or("").c_str());
      for (const auto& ext : fa.strings("extensions"))
        gtk_file_filter_add_pattern(ff, ext == "*" ? "*" : ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, ff);
    }
  }
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  auto* respond = new commands::Responder(c.respond);
  auto* multi = new bool(multiple);
  g_object_set_data_full(G_OBJECT(d), "multi", multi, [](gpointer p) { delete static_cast<bool*>(p); });
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* r = static_cast<commands::Responder*>(data);
        const bool many = *static_cast<bool*>(g_object_get_data(G_OBJECT(dlg), "multi"));
        json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
          json all = json::array();
          std::string refused;  // a name the page could not hold unchanged
          for (GSList* f = files; f; f = f->next) {
            const char* name = static_cast<const char*>(f->data);
            if (g_utf8_validate(name, -1, nullptr)) all.push_back(name);
            else if (refused.empty()) refused = shown_file_name(name);
            g_free(f->data);
          }
          g_slist_free(files);
          answer = many ? all : (all.empty() ? json(nullptr) : all[0]);
          if (!refused.empty()) {
            if (*r) (*r)(Answer{Answer::Kind::Error, "选中的文件名不是有效的 UTF-8 文本，页面收不到：" + refused});
            *r = nullptr;
          }
        }
        if (*r) (*r)(Answer{Answer::Kind::Json, answer.dump(-1, ' ', false, json::error_handler_t::replace)});
        *r = nullptr;  // answered once
        gtk_widget_destroy(GTK_WIDGET(dlg));
      }),
      respond, [](gpointer p, GClosure*) { delete static_cast<commands::Responder*>(p); }, GConnectFlags(0));
  c.answered = true;  // the response answers
  gtk_widget_show_all(d);
  if (g_dialog_hook) g_dialog_hook(d);
}

// ---- the table ---------------------------------------------------------------

using Area = void (*)(Ctx&, std::string_view);
struct AreaEntry {
  std::string_view prefix;
  Area run;
};
constexpr AreaEntry kAreas[] = {
    {"app|", app_op},     {"event|", event_op}, {"window|", window_op},       {"webview|", webview_op},
    {"menu|", menu_op},   {"tray|", tray_op},   {"path|", path_op},           {"image|", image_op},
    {"resources|", resources_op},               {"dialog|", dialog_op},
};

}  // namespace

std::span<const std::string_view> operation_names() {
  // Every granted operation has its handler in the areas above.
  return granted_operations();
}

bool run_operation(std::string_view op, const nlohmann::json& args, const Caller& caller,
                   commands::Responder& respond) {
  const AreaEntry* area = nullptr;
  for (const auto& a : kAreas)
    if (op.starts_with(a.prefix)) area = &a;
  auto names = operation_names();
  if (!area || std::find(names.begin(), names.end(), op) == names.end()) return false;
  Ctx c{Args{args, op}, caller, respond};
  try {
    area->run(c, op.substr(area->prefix.size()));
    if (!c.answered) respond(Answer{Answer::Kind::Error, "Command plugin:" + std::string(op) + " not found"});
  } catch (const Error& e) {
    if (!c.answered) respond(Answer{Answer::Kind::Error, e.message()});
  } catch (const std::exception& e) {
    if (!c.answered) respond(Answer{Answer::Kind::Error, e.what()});
  }
  return true;
}

void set_dialog_hook(std::function<void(GtkWidget*)> hook) { g_dialog_hook = std::move(hook); }

void release_all_resources() {
  for (auto& [rid, r] : g_res)
    if (auto* t = std::get_if<Tray>(&r)) drop_tray(*t);
  g_res.clear();
  g_window_menus.clear();
  // The icon files and their folders go too.
  icon_files().remove_all();
  g_tray_dir.clear();
}

}  // namespace tavik::shell
