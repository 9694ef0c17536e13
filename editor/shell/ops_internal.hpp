#pragma once
// What the files of the shell's operations share among themselves: a call's
// arguments and answer, the handles the front end holds, and each area's
// runner for the table in ops.cpp (not for callers: they include
// editor/shell/ops.hpp).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/shell/bridge.hpp"
#include "editor/shell/ops.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWindow GtkWindow;

namespace tavik::shell::ops_detail {

using nlohmann::json;

// ---- Arguments (ops_args.cpp) ----

struct Args {
  const json& j;
  std::string_view op;

  [[noreturn]] void bad(std::string_view key, std::string_view reason) const;
  const json* find(std::string_view key) const;
  const json& need(std::string_view key) const;
  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  bool flag(std::string_view key, bool fallback) const;
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  // A number given as a pixel size or place, cut to a whole number; one that
  // does not fit an int is refused rather than converted.
  int pixels(std::string_view key) const;
  std::optional<int> opt_pixels(std::string_view key) const;
  // A place in a list of `end` items: a whole number from 0, at most `end`.
  std::size_t position(std::string_view key, std::size_t end) const;
  int to_int(std::string_view key, double v) const;
  std::uint32_t rid(std::string_view key = "rid") const;
  std::vector<std::string> strings(std::string_view key) const;
  // Bytes as an array of numbers 0..255.
  std::string bytes(std::string_view key, std::size_t limit) const;
};

struct Ctx {
  Args a;
  const Caller& caller;
  commands::Responder& respond;
  bool answered = false;

  void ok(const json& v);
  void bytes(std::string b);
  // The window the call names ("label"), or the caller's own.
  std::string label() const;
  GtkWindow* window() const;
};

// ---- Resources (ops_resources.cpp) ----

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

// The handles the front end holds, by resource id; the next id given.
extern std::map<std::uint32_t, Resource> g_res;
extern std::uint32_t g_next_rid;

template <class T>
T& res(std::uint32_t rid) {
  auto it = g_res.find(rid);
  if (it == g_res.end() || !std::holds_alternative<T>(it->second))
    throw Error("没有这个资源：" + std::to_string(rid));
  return std::get<T>(it->second);
}

// Fails when the front end holds as many handles as it may.
void need_room();
// Keeps `r` under a new resource id.
std::uint32_t keep(Resource r);

// ---- Windows (ops_windows.cpp) ----

int scale_of(GtkWindow* w);

// ---- Menus (ops_menus.cpp) ----

// A new pop-up menu of the menu `rid`'s items, shown.
GtkWidget* build_menu(std::uint32_t rid);
// Shown menus follow changes of their items.
void refresh_menus();
// The windows' menu bars are no longer followed.
void forget_window_menus();

// ---- Tray (ops_tray.cpp) ----

void refresh_tray_menu(Tray& t);
// The tray icon disappears with its menu and icon file.
void drop_tray(Tray& t);
// Removes every tray icon file with its folder.
void remove_tray_files();

// ---- The areas (one file each), run by the table in ops.cpp ----

void app_op(Ctx& c, std::string_view name);
void event_op(Ctx& c, std::string_view name);
void window_op(Ctx& c, std::string_view name);
void webview_op(Ctx& c, std::string_view name);
void menu_op(Ctx& c, std::string_view name);
void tray_op(Ctx& c, std::string_view name);
void path_op(Ctx& c, std::string_view name);
void image_op(Ctx& c, std::string_view name);
void resources_op(Ctx& c, std::string_view name);
void dialog_op(Ctx& c, std::string_view name);

}  // namespace tavik::shell::ops_detail
