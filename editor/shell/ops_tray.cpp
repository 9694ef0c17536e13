// The shell's tray icon operations: tray icons with their title, tooltip, menu
// and icon; the icon files they show, kept in a folder of the editor's own
// temporary folder and removed when they are replaced, at quit, and when a
// signal ends the editor.
#include "editor/shell/ops_internal.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "common/fs.hpp"
#include "common/temp_dir.hpp"
#include "engine/app/cmd/cmd.hpp"

namespace tavik::shell::ops_detail {

namespace {

// The tray's menu, held by a reference of its own: destroyed and let go.
void drop_tray_menu(Tray& t) {
  if (!t.shown_menu) return;
  gtk_widget_destroy(t.shown_menu);
  g_object_unref(t.shown_menu);
  t.shown_menu = nullptr;
}

std::string g_tray_dir;          // where tray icon files go (once made)
std::string g_tray_folder_name;  // the page's name for that folder, or none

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

}  // namespace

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

void remove_tray_files() {
  // The icon files and their folders go too.
  icon_files().remove_all();
  g_tray_dir.clear();
}

}  // namespace tavik::shell::ops_detail
