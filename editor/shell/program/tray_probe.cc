// Tray icons of a page through the shell's operations, on a desktop without a
// tray host: for the editor tests under Xvfb. Without a host the indicator
// library shows an icon of its own (an X tray icon window titled with the
// tray's tooltip); each tray here is kept until that icon is there, then
// changed, removed, made again under the same id, and the last one is still
// there when the program ends, as the editor's trays are at quit.
// Along the way the icon is changed often and its folder moved, and the
// tray's menu changed ten thousand times: the icon files and menus alive are
// counted. Prints "[probe] ..." lines; exits 0 when it got to the end. With
// TAVIK_PROBE_TERM set it stops itself with SIGTERM once the icon files are
// counted, as the editor is stopped.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/temp_dir.hpp"
#include "editor/shell/bridge.hpp"
#include "editor/shell/ops.hpp"
#include "engine/app/cmd/cmd.hpp"

namespace {

using namespace tavik;
using nlohmann::json;

// Runs one operation as the main window's page would; its value, or
// {"error": message}.
json op(std::string_view name, const json& args) {
  json out;
  commands::Responder respond = [&out](commands::Answer a) {
    if (!a.ok()) out = {{"error", a.data}};
    else out = a.kind == commands::Answer::Kind::Json ? tavik::json::parse_generic(a.data) : json("bytes");
  };
  if (!shell::run_operation(name, tavik::json::parse_generic(args.dump()), shell::Caller{true, "main"}, respond)) out = {{"error", "no such operation"}};
  return out;
}

void later(guint ms, std::function<void()> fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Whether the library's own icon for the tray with tooltip `title` is there.
bool own_icon_shown(const std::string& title) {
  bool found = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !found; t = t->next) {
    const char* type = G_OBJECT_TYPE_NAME(t->data);
    const char* text = gtk_window_get_title(GTK_WINDOW(t->data));
    found = std::string_view(type) == "GtkTrayIcon" && text && title == text;
  }
  g_list_free(tops);
  return found;
}

// Calls `next` once the library has fallen back to its own icon for the tray
// `title` (or after two minutes without it).
void after_own_icon(const std::string& title, std::function<void()> next, int tries = 2400) {
  if (own_icon_shown(title) || tries <= 0) {
    std::cout << "[probe] own icon " << title << " " << (tries > 0 ? "yes" : "no") << std::endl;
    next();
    return;
  }
  later(50, [title, next, tries] { after_own_icon(title, next, tries - 1); });
}

json g_image, g_menu;

// The tray icon files in the editor's private temporary folder, and the
// folders they are in.
std::string icon_files() {
  namespace fs = std::filesystem;
  std::map<std::string, int> by_folder;
  std::error_code ec;
  const fs::path base = tavik::sys::private_temp_dir();
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".png") ++by_folder[fs::relative(it->path().parent_path(), base).string()];
  std::string out;
  int all = 0;
  for (const auto& [folder, n] : by_folder) {
    all += n;
    out += " " + (folder.starts_with("tray-") ? std::string("tray-*") : folder) + ":" + std::to_string(n);
  }
  return std::to_string(all) + out;
}

// The menus alive: each lives in a pop-up window of its own until it is
// destroyed.
int live_menus() {
  int n = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* child = GTK_IS_BIN(t->data) ? gtk_bin_get_child(GTK_BIN(t->data)) : nullptr;
    if (child && GTK_IS_MENU(child)) ++n;
  }
  g_list_free(tops);
  return n;
}

// The icon changed again and again, its folder named by the page (refused
// unless one plain name), the menu changed ten thousand times.
void icons_and_menus(std::uint32_t rid) {
  for (int i = 0; i < 5; ++i) op("tray|set_icon", {{"rid", rid}, {"icon", g_image}});
  std::cout << "[probe] icon files " << icon_files() << std::endl;
  if (std::getenv("TAVIK_PROBE_TERM")) {
    ::kill(::getpid(), SIGTERM);  // the editor's interrupt handling ends the process
    return;
  }
  for (const char* bad : {"../elsewhere", "/tmp/elsewhere", "a/b", ".."})
    std::cout << "[probe] folder " << bad << " " << op("tray|set_temp_dir_path", {{"path", bad}}).dump() << std::endl;
  op("tray|set_temp_dir_path", {{"path", "图标"}});
  op("tray|set_icon", {{"rid", rid}, {"icon", g_image}});
  std::cout << "[probe] icon files " << icon_files() << std::endl;
  const json item = op("menu|items", {{"rid", g_menu}})[0]["rid"];
  const int before = live_menus();
  for (int i = 0; i < 10000; ++i) op("menu|set_text", {{"rid", item}, {"text", "打开 " + std::to_string(i)}});
  std::cout << "[probe] menus alive after 10000 changes " << before << " " << live_menus() << std::endl;
}

json new_tray(const std::string& id, const std::string& tooltip) {
  return op("tray|new",
            {{"options", {{"id", id}, {"tooltip", tooltip}, {"title", "T"}, {"menu", g_menu}, {"icon", g_image}}}});
}

void second_tray_shown() {
  // One more, gone before the library has answered anything about it.
  new_tray("probe-short", "托盘三");
  op("tray|remove_by_id", {{"id", "probe-short"}});
  // The tray "probe" is still there when the program ends.
  later(500, [] { gtk_main_quit(); });
}

void first_tray_shown(std::uint32_t rid) {
  // Every change of the tray while the library shows its own icon.
  struct Change {
    const char* name;
    json args;
  };
  const Change changes[] = {
      {"tray|set_icon", {{"rid", rid}, {"icon", g_image}}},
      {"tray|set_title", {{"rid", rid}, {"title", "U"}}},
      {"tray|set_tooltip", {{"rid", rid}, {"tooltip", "托盘一 改"}}},
      {"tray|set_visible", {{"rid", rid}, {"visible", false}}},
      {"tray|set_visible", {{"rid", rid}, {"visible", true}}},
      {"tray|set_menu", {{"rid", rid}, {"menu", nullptr}}},
      {"tray|set_menu", {{"rid", rid}, {"menu", g_menu}}},
      {"menu|append", {{"rid", g_menu}, {"items", json::array()}}},  // menus shown anew
  };
  for (const auto& c : changes) {
    const json answer = op(c.name, c.args);
    if (!answer.is_null()) std::cout << "[probe] " << c.name << " " << answer.dump() << std::endl;
  }
  icons_and_menus(rid);
  later(300, [] {
    op("tray|remove_by_id", {{"id", "probe"}});
    std::cout << "[probe] removed " << op("tray|get_by_id", {{"id", "probe"}}).dump() << std::endl;
    // Made again under the same id.
    const json again = new_tray("probe", "托盘二");
    std::cout << "[probe] again " << (again.is_array() ? again[1] : again).dump() << std::endl;
    after_own_icon("托盘二", second_tray_shown);
  });
}

void start() {
  g_image = op("image|new", {{"rgba", {255, 0, 0, 255, 0, 0, 255, 128}}, {"width", 2}, {"height", 1}});
  g_menu = op("menu|new", {{"kind", "Menu"},
                           {"options", {{"items", {{{"kind", "MenuItem"}, {"id", "open"}, {"text", "打开"}}}}}}})[0];
  const json tray = new_tray("probe", "托盘一");
  std::cout << "[probe] new " << (tray.is_array() ? tray[1] : tray).dump() << std::endl;
  if (!tray.is_array()) {
    gtk_main_quit();
    return;
  }
  const auto rid = tray[0].get<std::uint32_t>();
  after_own_icon("托盘一", [rid] { first_tray_shown(rid); });
}

}  // namespace

int main(int argc, char** argv) {
  tavik::cmd::handle_interrupts();  // as the editor does
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "no display" << std::endl;
    return 2;
  }
  g_idle_add(
      [](gpointer) -> gboolean {
        start();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  tavik::shell::release_all_resources();  // as the editor does at its end
  std::cout << "[probe] icon files at the end " << icon_files() << std::endl;
  std::cout << "[probe] end" << std::endl;
  return 0;
}
