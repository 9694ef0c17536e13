// The shell's menu operations: menus and their items as handles of the front
// end, shown as a window's menu bar, a pop-up or a tray icon's menu, and the
// event of a chosen item.
#include "editor/shell/ops_internal.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "editor/shell/windows.hpp"

namespace tavik::shell::ops_detail {

namespace {

std::map<std::string, std::uint32_t> g_window_menus;  // label → menu rid

void emit_everywhere(std::string_view event, const json& payload) {
  run_script_everywhere(event_script(event, payload.dump(-1, ' ', false, json::error_handler_t::replace)));
}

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

}  // namespace

GtkWidget* build_menu(std::uint32_t rid) {
  GtkWidget* menu = gtk_menu_new();
  fill_shell(menu, res<MenuNode>(rid), 0);
  gtk_widget_show_all(menu);
  return menu;
}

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

void forget_window_menus() { g_window_menus.clear(); }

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

}  // namespace tavik::shell::ops_detail
