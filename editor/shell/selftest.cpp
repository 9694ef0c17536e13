// The editor's self-test (TAVIK_EDITOR_SELFTEST=<screenshot.png>).
// Drives the running editor through the paths a person uses: the page loads
// from the file table, a command goes through the bridge and back, a close
// request hides the main window, and quit ends the process. The page of the
// app's own origin calls every shell operation, and the X test pointer drags,
// clicks and drops as a person would.
#include "editor/shell/selftest.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "editor/commands/dispatch.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/shell/bridge.hpp"
#include "editor/shell/ops.hpp"
#include "editor/shell/selftest_page.hpp"
#include "editor/shell/start.hpp"
#include "editor/shell/windows.hpp"
#include "editor/workspace/project.hpp"

// X11 last: its macros would clash with the names above.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace tavik::shell {

namespace {

SelftestHost g_test;  // set when the self-test starts

void call_in_page(const char* body, std::function<void(bool, std::string)> done) {
  auto* cb = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      g_test.view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer d) {
        std::unique_ptr<std::function<void(bool, std::string)>> f(
            static_cast<std::function<void(bool, std::string)>*>(d));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "?";
          if (err) g_error_free(err);
          (*f)(false, msg);
          return;
        }
        char* s = jsc_value_to_json(v, 0);
        std::string text = s ? s : "null";
        g_free(s);
        g_object_unref(v);
        (*f)(true, text);
      },
      cb);
}

void later(guint ms, std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void selftest_quit() {
  std::cout << "[selftest] quit" << std::endl;
  call_in_page("return await window.__tavik.invoke('qvx_app_quit');", [](bool, std::string) {});
}

// Another program owns the X tray selection but never takes an icon in.
void selftest_claim_tray() {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window owner = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  XSetSelectionOwner(x, XInternAtom(x, name.c_str(), False), owner, CurrentTime);
  XSync(x, False);
}

void selftest_close() {
  selftest_claim_tray();
  gtk_window_close(GTK_WINDOW(g_test.main_window));
  later(800, [] {
    GdkWindow* gw = gtk_widget_get_window(g_test.main_window);
    const bool minimised = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    std::cout << "[selftest] after close: visible="
              << (gtk_widget_get_visible(g_test.main_window) ? "yes" : "no")
              << " minimised=" << (minimised ? "yes" : "no") << " tray=" << (g_test.tray_shown() ? "yes" : "no")
              << std::endl;
    selftest_quit();
  });
}

// ---- the shell operations, called from a page of the app's own origin ------

std::string selftest_home() {
  const char* h = g_get_home_dir();
  return h ? h : "/tmp";
}

// Runs phase `phase` of the test page and prints its lines.
void selftest_phase(const std::string& phase, std::function<void()> next, std::string arg = selftest_home()) {
  std::string body =
      "return await window.selftest(" + nlohmann::json(phase).dump() + "," + nlohmann::json(arg).dump() + ");";
  call_in_page(body.c_str(), [phase, next](bool ok, std::string text) {
    auto lines = tavik::json::parse_generic(text);
    if (!ok || !lines.is_array()) {
      std::cout << "[selftest] op phase " << phase << " failed: " << text << std::endl;
    } else {
      for (const auto& l : lines) std::cout << "[selftest] op " << l.get<std::string>() << std::endl;
    }
    next();
  });
}

// The open dialogs are answered as a person would: the first chooses one
// file, the second two, the third is cancelled.
void selftest_dialog_hook(GtkWidget* dialog) {
  static int shown = 0;
  const int n = ++shown;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  const std::string home = selftest_home();
  const std::string folder = home + "/文件";
  if (n <= 2) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  g_object_ref(dialog);
  // The files are chosen once the folder has been read: chosen again until
  // the chooser holds them (a loaded machine reads the folder late).
  auto attempt = std::make_shared<std::function<void(int)>>();
  *attempt = [attempt, dialog, n, folder](int tries) {
    auto* ch = GTK_FILE_CHOOSER(dialog);
    GSList* chosen = gtk_file_chooser_get_filenames(ch);
    const unsigned have = g_slist_length(chosen);
    const bool first = have == 1 && folder + "/选择.txt" == static_cast<const char*>(chosen->data);
    g_slist_free_full(chosen, g_free);
    const bool ready = n == 1 ? first : n == 2 ? have == 2 : true;
    if (!ready && tries > 0) {
      if (n == 1) gtk_file_chooser_select_filename(ch, (folder + "/选择.txt").c_str());
      if (n == 2) gtk_file_chooser_select_all(ch);
      later(300, [attempt, tries] { (*attempt)(tries - 1); });
      return;
    }
    std::cout << "[selftest] dialog " << n << " shown=" << (gtk_widget_get_visible(dialog) ? "yes" : "no")
              << std::endl;
    gtk_dialog_response(GTK_DIALOG(dialog), n <= 2 ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    g_object_unref(dialog);
    later(0, [attempt] { *attempt = nullptr; });  // ends the shared function's cycle
  };
  later(500, [attempt] { (*attempt)(60); });
}

// The menu bar the page set on the main window: its labels, then two items
// chosen (a top item and one in a submenu).
void selftest_menubar() {
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(g_test.main_window));
  auto* bar = box ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "menubar")) : nullptr;
  std::cout << "[selftest] menubar";
  if (bar) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* i = items; i; i = i->next)
      std::cout << " " << gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) << (gtk_widget_get_sensitive(GTK_WIDGET(i->data)) ? "" : "(off)");
    if (GList* second = g_list_nth(items, 1)) gtk_menu_item_activate(GTK_MENU_ITEM(second->data));
    if (items) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(items->data))) {
        GList* subs = gtk_container_get_children(GTK_CONTAINER(sub));
        if (subs) gtk_menu_item_activate(GTK_MENU_ITEM(subs->data));
        g_list_free(subs);
      }
    }
    g_list_free(items);
  } else {
    std::cout << " none";
  }
  std::cout << std::endl;
}

// The menu the page popped up: shown as a pop-up window with its items; then
// closed as a click elsewhere would.
void selftest_popup_check() {
  int shown = 0;
  std::string labels;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(w)) continue;
    ++shown;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next)
      if (const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) labels += std::string(" ") + l;
    g_list_free(items);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
  }
  g_list_free(tops);
  std::cout << "[selftest] popup shown " << shown << labels << std::endl;
}

void selftest_menubar_gone() {
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(g_test.main_window));
  auto* bar = box ? g_object_get_data(G_OBJECT(box), "menubar") : nullptr;
  std::cout << "[selftest] menubar after release: " << (bar ? "present" : "gone") << std::endl;
}

Display* selftest_x() { return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(g_test.main_window)); }

// Where a point of the page is on the screen.
std::pair<int, int> page_point(int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_test.view)), &ox, &oy);
  return {ox + x, oy + y};
}

// A click of the left button with the X test pointer at a point of the page.
void x_click(int x, int y, std::function<void()> next) {
  Display* d = selftest_x();
  auto [sx, sy] = page_point(x, y);
  XTestFakeMotionEvent(d, -1, sx, sy, CurrentTime);
  XFlush(d);
  later(150, [d, next] {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    later(100, [d, next] {
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
      XSync(d, False);
      later(100, next);
    });
  });
}

// Calls `then` with true once `cond` holds, or with false after about ten
// seconds.
void wait_until(std::function<bool()> cond, int tries, std::function<void(bool)> then) {
  if (cond()) return then(true);
  if (tries <= 0) return then(false);
  later(100, [cond, tries, then] { wait_until(cond, tries - 1, then); });
}
void wait_until(std::function<bool()> cond, std::function<void(bool)> then) { wait_until(cond, 100, then); }

bool main_minimised() {
  GdkWindow* gw = gtk_widget_get_window(g_test.main_window);
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

std::pair<int, int> main_frame_position() {
  GdkRectangle r{};
  if (GdkWindow* gw = gtk_widget_get_window(g_test.main_window)) gdk_window_get_frame_extents(gw, &r);
  return {r.x, r.y};
}

// A drag of the page's title bar with the pointer of the X server: the page
// answers the press with the start-dragging operation, and the window
// manager moves the window with the pointer.
void selftest_drag(std::function<void()> next) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g_test.view));
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  const int sx = ox + 200, sy = oy + 40;
  XTestFakeMotionEvent(x, -1, sx, sy, CurrentTime);
  XFlush(x);
  later(200, [x, sx, sy, next] {
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XFlush(x);
    // The page answers the press through the bridge; give a loaded machine time.
    later(1500, [x, sx, sy, next] {
      XTestFakeMotionEvent(x, -1, sx + 60, sy + 40, CurrentTime);
      XFlush(x);
      later(150, [x, sx, sy, next] {
        XTestFakeMotionEvent(x, -1, sx + 120, sy + 80, CurrentTime);
        XFlush(x);
        later(150, [x, next] {
          XTestFakeButtonEvent(x, 1, False, CurrentTime);
          XFlush(x);
          later(300, next);
        });
      });
    });
  });
}

void selftest_drag_data(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
  gchar* uri = g_filename_to_uri((selftest_home() + "/文件/选择.txt").c_str(), nullptr, nullptr);
  gchar* uris[] = {uri, nullptr};
  gtk_selection_data_set_uris(sel, uris);
  g_free(uri);
}

// A file dragged from another window of the X server onto the page, with
// the X test pointer: the shell's drag handlers take it.
void selftest_file_drag(std::function<void()> next) {
  GtkWidget* src = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(src), 100, 100);
  gtk_window_move(GTK_WINDOW(src), 1150, 20);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(src), box);
  static GtkTargetEntry target = {const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(selftest_drag_data), nullptr);
  gtk_widget_show_all(src);
  later(800, [src, next] {
    GdkWindow* sw = gtk_widget_get_window(src);
    GdkWindow* mw = gtk_widget_get_window(GTK_WIDGET(g_test.view));
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(mw));
    int sx = 0, sy = 0, mx = 0, my = 0;
    gdk_window_get_origin(sw, &sx, &sy);
    gdk_window_get_origin(mw, &mx, &my);
    sx += 50;
    sy += 50;
    mx += 300;
    my += 300;
    XTestFakeMotionEvent(x, -1, sx, sy, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XFlush(x);
    auto steps = std::make_shared<std::function<void(int)>>();
    *steps = [steps, x, sx, sy, mx, my, src, next](int i) {
      const int n = 12;
      XTestFakeMotionEvent(x, -1, sx + (mx - sx) * i / n, sy + (my - sy) * i / n, CurrentTime);
      XFlush(x);
      if (i < n) {
        later(60, [steps, i] { (*steps)(i + 1); });
        return;
      }
      later(400, [x, src, next] {
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
        later(800, [src, next] {
          gtk_widget_destroy(src);
          next();
        });
      });
    };
    later(100, [steps] { (*steps)(1); });
  });
}

// The longest the main loop went without running a 10 ms timer, from
// watch_pauses(true) to watch_pauses(false), which answers it in ms.
struct PauseWatch {
  gint64 last = 0, longest = 0;
  guint source = 0;
};
PauseWatch g_pauses;

void note_pause() {
  const gint64 now = g_get_monotonic_time();
  g_pauses.longest = std::max(g_pauses.longest, now - g_pauses.last);
  g_pauses.last = now;
}

gint64 watch_pauses(bool on) {
  if (on) {
    g_pauses = {g_get_monotonic_time(), 0, g_timeout_add(10, [](gpointer) -> gboolean {
                  note_pause();
                  return G_SOURCE_CONTINUE;
                }, nullptr)};
    return 0;
  }
  note_pause();
  if (g_pauses.source) g_source_remove(g_pauses.source);
  g_pauses.source = 0;
  return g_pauses.longest / 1000;
}

// A project with one resource whose stored file is a sparse file of 6 GiB;
// the resource's id (empty when it could not be made).
std::string selftest_big_resource() {
  const std::string home = selftest_home();
  g_file_set_contents((home + "/大.bin").c_str(), "x", 1, nullptr);
  const auto made = commands::call("new_project", nlohmann::json{{"dir", home + "/工程"}, {"name", "大文件"}}.dump());
  const auto imported = commands::call("import_resource", nlohmann::json{{"path", home + "/大.bin"}}.dump());
  const auto record = tavik::json::parse_generic(imported.data);
  if (!made.ok() || !imported.ok() || !record.is_object()) {
    std::cout << "[selftest] big resource not made: " << made.data << " " << imported.data << std::endl;
    return "";
  }
  std::error_code ec;
  std::filesystem::resize_file(lib::resource_dir() / (record.value("hash", "") + ".bin"), std::uint64_t(6) << 30, ec);
  if (ec) std::cout << "[selftest] big resource not grown: " << ec.message() << std::endl;
  return record.value("id", "");
}

// Calls that name a large file or carry a large message, with window calls
// made meanwhile; the main loop's longest pause while the page asks for the
// file and makes a call too large to read.
void selftest_big(std::function<void()> done) {
  const std::string id = selftest_big_resource();
  watch_pauses(true);
  selftest_phase("big", [done] {
    std::cout << "[selftest] window thread longest pause " << watch_pauses(false) << " ms" << std::endl;
    selftest_phase("allowed", done);
  }, id);
}

// A press released before the page asks to drag; the running preview
// server reached from the page; the address of a dropped byte answer; large
// files and messages.
void selftest_more(std::function<void()> done) {
  selftest_phase("nodrag", [done] {
    x_click(200, 40, [done] {
      selftest_phase("released", [done] {
        const std::string root = selftest_home() + "/预览";
        g_mkdir_with_parents(root.c_str(), 0700);
        g_file_set_contents((root + "/ping.txt").c_str(), "pong", -1, nullptr);
        std::string url;
        try {
          url = "http://127.0.0.1:" + std::to_string(stage_project::start_static_preview(root)) + "/";
        } catch (const Error& e) {
          std::cout << "[selftest] preview not started: " << e.what() << std::endl;
        }
        selftest_phase("preview", [done] {
          stage_project::stop_static_preview();
          std::vector<std::string> addresses;
          for (std::size_t i = 0; i <= kBytesWaiting; ++i) addresses.push_back(stash_bytes("x"));
          selftest_phase("dropped", [done] { selftest_big(done); }, addresses.front());
        }, url);
      });
    });
  });
}

void selftest_operations(std::function<void()> done) {
  const std::string home = selftest_home();
  {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    gdk_pixbuf_fill(pb, 0x0a141eff);  // r 10, g 20, b 30, a 255
    gdk_pixbuf_save(pb, (home + "/pixel.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    g_mkdir_with_parents((home + "/文件").c_str(), 0700);
    g_file_set_contents((home + "/文件/选择.txt").c_str(), "a", 1, nullptr);
    g_file_set_contents((home + "/文件/第二.txt").c_str(), "b", 1, nullptr);
  }
  set_dialog_hook(selftest_dialog_hook);
  webkit_web_view_load_uri(g_test.view, (std::string(kAppOrigin) + std::string(kSelftestPage)).c_str());
  auto wait = std::make_shared<std::function<void(int)>>();
  *wait = [wait, done, home](int tries) {
    call_in_page("return typeof window.selftest === 'function' && document.readyState === 'complete';",
                 [wait, done, home, tries](bool ok, std::string text) {
      if (!(ok && text == "true")) {
        if (tries > 0) later(100, [wait, tries] { (*wait)(tries - 1); });
        else {
          std::cout << "[selftest] op page not ready" << std::endl;
          done();
        }
        return;
      }
      selftest_phase("a", [done, home] {
        selftest_menubar();
        later(300, [done, home] {
          selftest_phase("popup", [done, home] {
          later(400, [done, home] {
          selftest_popup_check();
          selftest_phase("b", [done, home] {
            selftest_menubar_gone();
            selftest_phase("min", [done, home] {
              g_test.show_main_window();  // as the tray's "open" does
              selftest_phase("restored", [done, home] {
                simulate_file_drop("main", {home + "/拖入.txt"}, 30, 40, false);
                simulate_file_drop("main", {home + "/拖入.txt", home + "/b c.png"}, 50, 60, true);
                selftest_drag([done] {
                  selftest_phase("dragged", [done] {
                    selftest_file_drag([done] { selftest_phase("realdrop", [done] { selftest_more(done); }); });
                  });
                });
              });
            });
          });
          });
          });
        });
      });
    });
  };
  later(200, [wait] { (*wait)(200); });
}

void selftest_shot() {
  GdkWindow* gw = gtk_widget_get_window(g_test.main_window);
  GdkPixbuf* pb = gw ? gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                  gdk_window_get_height(gw))
                     : nullptr;
  if (pb && gdk_pixbuf_save(pb, g_test.screenshot.c_str(), "png", nullptr, nullptr))
    std::cout << "[selftest] screenshot " << g_test.screenshot << std::endl;
  if (pb) g_object_unref(pb);
  selftest_operations(selftest_close);
}

// The placeholder page's own title bar, used with the X test pointer: a drag
// moves the window, its buttons maximise and restore, minimise, and close
// (without a tray the close minimises).
void selftest_placeholder(std::function<void()> next) {
  auto with_button = [](const char* id, std::function<void(int, int)> then) {
    std::string body = std::string("const r = document.getElementById('") + id +
                       "').getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / "
                       "2)];";
    call_in_page(body.c_str(), [then](bool ok, std::string text) {
      auto at = tavik::json::parse_generic(text);
      if (!ok || !at.is_array() || at.size() != 2) {
        std::cout << "[selftest] placeholder button missing: " << text << std::endl;
        return then(-1, -1);
      }
      then(at[0].get<int>(), at[1].get<int>());
    });
  };
  auto click = [with_button](const char* id, std::function<void()> then) {
    with_button(id, [then](int x, int y) {
      if (x < 0) return then();
      x_click(x, y, then);
    });
  };
  auto restore = [](std::function<void()> then) {
    g_test.show_main_window();
    wait_until([] { return !main_minimised(); }, [then](bool) { later(300, then); });
  };
  // The drag: pressed on the bar, moved by 120×80, released.
  const auto before = main_frame_position();
  Display* d = selftest_x();
  const auto start = page_point(200, 18);
  const int sx = start.first, sy = start.second;
  XTestFakeMotionEvent(d, -1, sx, sy, CurrentTime);
  XFlush(d);
  later(200, [=] {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    later(1500, [=] {
      XTestFakeMotionEvent(d, -1, sx + 60, sy + 40, CurrentTime);
      XFlush(d);
      later(150, [=] {
        XTestFakeMotionEvent(d, -1, sx + 120, sy + 80, CurrentTime);
        XFlush(d);
        later(150, [=] {
          XTestFakeButtonEvent(d, 1, False, CurrentTime);
          XSync(d, False);
          wait_until([before] { return main_frame_position() != before; }, [=](bool) {
            const auto after = main_frame_position();
            std::cout << "[selftest] placeholder moved " << after.first - before.first << " "
                      << after.second - before.second << std::endl;
            click("maximize", [=] {
              wait_until([] { return gtk_window_is_maximized(GTK_WINDOW(g_test.main_window)) != 0; }, [=](bool max) {
                later(300, [=] {
                  click("maximize", [=] {
                    wait_until([] { return !gtk_window_is_maximized(GTK_WINDOW(g_test.main_window)); },
                               [=](bool restored) {
                      std::cout << "[selftest] placeholder maximised " << (max ? "yes" : "no") << " restored "
                                << (restored ? "yes" : "no") << std::endl;
                      later(300, [=] {
                        click("minimize", [=] {
                          wait_until(main_minimised, [=](bool min) {
                            std::cout << "[selftest] placeholder minimised " << (min ? "yes" : "no") << std::endl;
                            restore([=] {
                              click("close", [=] {
                                wait_until(main_minimised, [=](bool closed) {
                                  std::cout << "[selftest] placeholder close: visible="
                                            << (gtk_widget_get_visible(g_test.main_window) ? "yes" : "no")
                                            << " minimised=" << (closed ? "yes" : "no") << std::endl;
                                  restore(next);
                                });
                              });
                            });
                          });
                        });
                      });
                    });
                  });
                });
              });
            });
          });
        });
      });
    });
  });
}

void selftest_print_game_window(const std::string& answer) {
  int w = 0, h = 0;
  const char* title = "";
  if (GtkWidget* game = g_test.game_window()) {
    gtk_window_get_size(GTK_WINDOW(game), &w, &h);
    title = gtk_window_get_title(GTK_WINDOW(game));
  }
  std::cout << "[selftest] game window " << answer << " " << w << "x" << h << " " << (title ? title : "")
            << std::endl;
}

// Opens the game window small, reuses it with another page and size, then
// makes a new one larger than the screen.
void selftest_game_window(std::function<void()> next) {
  auto open = [](const char* args, std::function<void()> then) {
    std::string body = std::string("return await window.__tavik.invoke('qvx_open_game_window', ") + args + ");";
    call_in_page(body.c_str(), [then](bool, std::string text) {
      later(500, [then, text] {
        selftest_print_game_window(text);
        then();
      });
    });
  };
  open("{url:'http://127.0.0.1:9/a', title:'A', w:100, h:100}", [open, next] {
    open("{url:'http://localhost:9/b?x=1', title:'B', w:3840, h:2160}", [open, next] {
      if (GtkWidget* game = g_test.game_window()) gtk_widget_destroy(game);
      open("{url:'http://localhost:9/c', title:'C', w:3840, h:2160}", [next] {
        if (GtkWidget* game = g_test.game_window()) gtk_widget_destroy(game);
        next();
      });
    });
  });
}

void selftest_wait_page(int tries_left) {
  call_in_page(
      "if (!window.__tavik || document.readyState !== 'complete') return null;"
      "return await window.__tavik.invoke('qvx_app_info');",
      [tries_left](bool ok, std::string text) {
        if (ok && text != "null") {
          std::cout << "[selftest] qvx_app_info " << text << std::endl;
          // let the page show its answers
          selftest_game_window([] { selftest_placeholder([] { later(1500, selftest_shot); }); });
        } else if (tries_left > 0) {
          later(250, [tries_left] { selftest_wait_page(tries_left - 1); });
        } else {
          std::cout << "[selftest] page not ready: " << text << std::endl;
          g_test.fail();
        }
      });
}

}  // namespace

void start_selftest(SelftestHost host) {
  g_test = std::move(host);
  later(250, [] { selftest_wait_page(480); });
}

}  // namespace tavik::shell
