#include "editor/shell/app.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/sys.hpp"
#include "editor/commands/shell_hooks.hpp"
#include "editor/events/sink.hpp"
#include "editor/mcp/screenshot.hpp"
#include "editor/mcp/server.hpp"
#include "editor/mcp/skills.hpp"
#include "editor/mcp/state.hpp"
#include "editor/preview/vite.hpp"
#include "editor/shell/bridge.hpp"
#include "editor/shell/config.hpp"
#include "editor/shell/files.hpp"
#include "editor/shell/ops.hpp"
#include "editor/shell/selftest_page.hpp"
#include "editor/shell/windows.hpp"
#include "common/json_read.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/shell/screens.hpp"
#include "editor/shell/start.hpp"
#include "editor/diagnostics/checks.hpp"
#include "editor/playback/firewall.hpp"
#include "editor/playback/tile_sim.hpp"
#include "editor/update/update.hpp"
#include "editor/stage/current.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd.hpp"

// X11 last: its macros would clash with the names above.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#include <X11/extensions/XTest.h>
#undef None  // the tray actions have one

namespace tavik::shell {

namespace {

struct Shell {
  AppConfig config;
  GtkWidget* main_window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  int exit_code = 0;
  std::string selftest_shot;  // TAVIK_EDITOR_SELFTEST: screenshot path
};
Shell* g_shell = nullptr;

// Events to the pages of every window.
class WebViewSink : public events::Sink {
public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    std::string script = event_script(name, payload.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace));
    on_main([script] { run_script_everywhere(script); });  // events reach every window
  }
};

void show_main_window() {
  if (!g_shell || !g_shell->main_window) return;
  auto* w = GTK_WINDOW(g_shell->main_window);
  gtk_widget_show(g_shell->main_window);
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

// Ends the event loop; the process exits with code 0.
void end_event_loop() {
  if (g_shell) g_shell->exit_code = 0;
  gtk_main_quit();
}

// The tray's quit: the previews stop first (qvx_app_quit does the same
// before it asks for the end).
void quit_app() {
  stage_project::stop_all_previews();
  end_event_loop();
}

// ---- the game window -------------------------------------------------------
// One window "game-preview" showing a local preview page. Its web view has no
// bridge: the page cannot call commands.

struct GameWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};
GameWindow g_game;

commands::SizeLimit game_window_limit_now() {
  if (g_shell && g_shell->main_window) {
    GdkWindow* gw = gtk_widget_get_window(g_shell->main_window);
    GdkDisplay* display = gtk_widget_get_display(g_shell->main_window);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (m) {
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      const int sc = gdk_monitor_get_scale_factor(m);
      return commands::game_window_limit(r.width * sc, r.height * sc);
    }
  }
  return {};
}

void show_game_window(const commands::GameWindowRequest& req) {
  if (g_game.window) {
    webkit_web_view_load_uri(g_game.view, req.url.c_str());
    gtk_window_set_title(GTK_WINDOW(g_game.window), req.title.c_str());
    gtk_widget_show_all(g_game.window);
    gtk_window_present(GTK_WINDOW(g_game.window));
    return;
  }
  const auto size = commands::game_window_size(req.width, req.height, game_window_limit_now());
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            webkit_web_context_get_default(),
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win || !view) throw Error("创建游戏窗口失败：窗口没有建起来");
  g_object_set_data_full(G_OBJECT(win), "label", g_strdup(std::string(commands::kGameWindowLabel).c_str()),
                         g_free);
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(size.width), static_cast<int>(size.height));
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(commands::kGameWindowMinWidth);
  geo.min_height = static_cast<int>(commands::kGameWindowMinHeight);
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_game = {}; }), nullptr);
  g_game = {win, view};
  webkit_web_view_load_uri(view, req.url.c_str());
  gtk_window_set_title(GTK_WINDOW(win), req.title.c_str());
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
}

// The hook: on the main thread directly, from another thread through it.
void open_game_window(const commands::GameWindowRequest& req) {
  if (g_main_context_is_owner(g_main_context_default())) {
    show_game_window(req);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  on_main([req, done] {
    try {
      show_game_window(req);
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  result.get();
}

// ---- the app's own files -------------------------------------------------

// The self-test's own page, only while the self-test runs.
bool selftest_page(std::string_view path, std::optional<ServedFile>& out) {
  if (!g_shell || g_shell->selftest_shot.empty()) return false;
  if (path == kSelftestPage) out = ServedFile{std::string(selftest_html()), "text/html"};
  else if (path == kSelftestScript) out = ServedFile{std::string(selftest_js()), "text/javascript"};
  else return false;
  return true;
}

// The page's policy: its own files, and the running static preview server
// (fetched and framed by the page). The preview chooses its port when it
// starts, after the page has loaded, and a loaded page keeps its policy: any
// port of the loopback address is let through here; the preview server and
// the MCP server check the Host and Origin of each request themselves.
std::string app_page_policy() {
  const std::string loopback = "http://127.0.0.1:* http://localhost:*";
  return "default-src 'self'; connect-src 'self' " + loopback + "; frame-src 'self' " + loopback;
}

void serve_app_file(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<ServedFile> file;
  guint status = 200;
  if (uri && is_app_origin(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    auto taken = take_bytes(path ? path : "");
    if (taken.state == TakenBytes::State::Ready) {
      file = ServedFile{std::move(taken.data), "application/octet-stream"};
    } else if (taken.state == TakenBytes::State::Dropped) {
      file = ServedFile{std::move(taken.data), "text/plain; charset=utf-8"};  // why it was dropped
      status = 410;
    } else if (!selftest_page(path ? path : "", file)) {
      file = serve_file(path ? path : "");
    }
  }
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* bytes = new std::string(std::move(file->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()),
      [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "bytes", bytes,
                         [](gpointer d) { delete static_cast<std::string*>(d); });
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  if (status != 200) webkit_uri_scheme_response_set_status(resp, status, "Gone");
  webkit_uri_scheme_response_set_content_type(resp, file->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", app_page_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- window close ----------------------------------------------------------

// Whether the tray can be seen: the indicator is registered with a
// status-notifier host, or a tray icon of this program is embedded in an X
// tray. A program that merely owns the X tray selection shows nothing.
bool tray_shown() {
  if (!g_shell || !g_shell->tray) return false;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(g_shell->tray), "connected")) {
    gboolean connected = FALSE;
    g_object_get(g_shell->tray, "connected", &connected, nullptr);
    if (connected) return true;
  }
  // The indicator's X fallback is a tray icon window, embedded once a tray
  // has taken it in.
  bool embedded = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (GTK_IS_PLUG(t->data) && std::string_view(G_OBJECT_TYPE_NAME(t->data)) == "GtkTrayIcon" &&
        gtk_plug_get_embedded(GTK_PLUG(t->data)))
      embedded = true;
  g_list_free(tops);
  return embedded;
}

gboolean on_delete_event(GtkWidget* w, GdkEvent*, gpointer) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "label"));
  switch (close_action(label ? label : "", commands::close_guard().load(), tray_shown())) {
    case CloseAction::Allow:
      return FALSE;
    case CloseAction::Hide:
      gtk_widget_hide(w);
      return TRUE;
    case CloseAction::Minimise:
      gtk_window_iconify(GTK_WINDOW(w));
      return TRUE;
    case CloseAction::EmitCloseRequested:
      events::emit(kCloseRequested, nullptr);
      return TRUE;
  }
  return TRUE;
}

void create_main_window(Shell& s) {
  const auto& wc = s.config.main_window;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  register_screen_scheme(ctx);  // before any window
  webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(), serve_app_file,
                                         nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAppScheme).c_str());

  AppWindow aw = create_app_window(wc.label, wc.page);
  GtkWidget* win = aw.window;
  WebKitWebView* view = aw.view;
  // A page that loads anew has registered no listener yet.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) forget_page_listeners();
                   }),
                   nullptr);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view),
                                              getenv("WEBKIT_INSPECTOR_SERVER") != nullptr);
  gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
  GdkGeometry geo{};
  geo.min_width = wc.min_width;
  geo.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(win), wc.decorated);
  gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), nullptr);

  s.main_window = win;
  s.view = view;
  if (wc.visible) gtk_widget_show_all(win);
  if (wc.focused) gtk_window_present(GTK_WINDOW(win));
}

// ---- set-up step -----------------------------------------------------------

// What the MCP tools reach of the application: events to the page, and the
// main window's place on the screen for a screenshot.
class ShellHost : public stage_mcp::AppHost {
public:
  void emit(std::string_view event, const nlohmann::json& payload) override { events::emit(event, payload); }

  std::optional<std::string> missing_listener(std::string_view event) override {
    if (page_listens(event)) return std::nullopt;
    return "编辑器窗口里没有页面在听 " + std::string(event) + "：需要编辑器界面的「运行」页签，当前界面没有";
  }

  stage_mcp::Capture capture_main_window() override {
    struct Place {
      bool found = false;
      std::string error;
      int x = 0, y = 0, width = 0, height = 0;
      std::string display;
    };
    auto promise = std::make_shared<std::promise<Place>>();
    auto place = promise->get_future();
    // GTK is touched only on the main thread.
    on_main([promise] {
      Place p;
      if (g_shell && g_shell->main_window) {
        p.found = true;
        GdkWindow* gw = gtk_widget_get_window(g_shell->main_window);
        if (!gw) {
          p.error = "window not realized";
        } else if (std::string_view(G_OBJECT_TYPE_NAME(gw)) != "GdkX11Window") {
          p.error = "not an X11 window";
        } else {
          GdkRectangle r{};
          gdk_window_get_frame_extents(gw, &r);
          const int sc = gdk_window_get_scale_factor(gw);
          p.x = r.x * sc;
          p.y = r.y * sc;
          p.width = r.width * sc;
          p.height = r.height * sc;
          const char* name = gdk_display_get_name(gdk_window_get_display(gw));
          p.display = name ? name : "";
        }
      }
      promise->set_value(std::move(p));
    });
    if (place.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      throw Error("拿窗口句柄失败：the window did not answer");
    Place p = place.get();
    if (!p.found) throw Error("没找到主窗口");
    if (!p.error.empty()) throw Error("拿窗口句柄失败：" + p.error);
    return stage_mcp::capture_screen_area(p.display, p.x, p.y, p.width < 2 ? 1 : p.width,
                                          p.height < 2 ? 1 : p.height);
  }
};

void start_mcp_server(std::uint16_t port) {
  // Binds 127.0.0.1:`port`; the server's own threads ("qvx-stage-mcp") then
  // serve for the rest of the process. A failed bind is written to stderr.
  stage_mcp::serve(std::make_shared<ShellHost>(), [] { return stage_project::editor_current_project(); }, port,
                   std::cerr);
}

void on_tray_item(GtkMenuItem*, gpointer id) {
  switch (tray_menu_action(static_cast<const char*>(id))) {
    case TrayAction::ShowMain: show_main_window(); break;
    case TrayAction::Quit: quit_app(); break;
    case TrayAction::None: break;
  }
}

void build_tray(Shell& s) {
  GtkWidget* menu = gtk_menu_new();
  auto item = [&](const char* id, const std::string& text, bool enabled) {
    GtkWidget* it = gtk_menu_item_new_with_label(text.c_str());
    gtk_widget_set_sensitive(it, enabled);
    g_signal_connect(it, "activate", G_CALLBACK(on_tray_item), const_cast<char*>(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
  };
  item("open", "打开主窗口", true);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  item("addr", mcp_url(), false);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  item("quit", "退出（连同本地 MCP 服务）", true);
  gtk_widget_show_all(menu);
  // No default window icon: the tray shows no image.
  s.tray = app_indicator_new("main", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!s.tray) {
    std::cerr << "[tray] 托盘没建起来（忽略，不影响使用）：" << "indicator not created\n";
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return;
  }
  app_indicator_set_title(s.tray, "Tavik · 本地 MCP 服务在跑");
  app_indicator_set_menu(s.tray, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(s.tray, nullptr);
  app_indicator_set_status(s.tray, APP_INDICATOR_STATUS_ACTIVE);
}

void selftest_step(Shell& s);

void setup(Shell& s) {
  // 1. Off-screen check.
  if (s.main_window) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(s.main_window), &x, &y);
    GdkDisplay* display = gtk_widget_get_display(s.main_window);
    std::vector<Monitor> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      int sc = gdk_monitor_get_scale_factor(m);
      monitors.push_back({r.x * sc, r.y * sc, r.width * sc, r.height * sc});
    }
    int sc = gtk_widget_get_scale_factor(s.main_window);
    long px = long(x) * sc, py = long(y) * sc;
    if (!on_screen(px, py, monitors)) {
      std::cout << off_screen_line(px, py) << std::endl;
      // Centre on the primary monitor (the first one when none is primary).
      GdkMonitor* pm = gdk_display_get_primary_monitor(display);
      if (!pm && gdk_display_get_n_monitors(display) > 0) pm = gdk_display_get_monitor(display, 0);
      if (pm) {
        GdkRectangle r;
        gdk_monitor_get_geometry(pm, &r);
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(s.main_window), &w, &h);
        gtk_window_move(GTK_WINDOW(s.main_window), r.x + (r.width - w) / 2,
                        r.y + (r.height - h) / 2);
      }
      gtk_widget_show(s.main_window);
      gtk_window_present(GTK_WINDOW(s.main_window));
    }
  }
  // 2. MCP port; 3. the MCP server.
  std::uint16_t port = configured_mcp_port();
  if (auto note = mcp_port_fallback_note(std::getenv("QVX_STAGE_MCP_PORT"))) std::cerr << *note << std::endl;
  MCP_PORT.exchange(port);
  // The stage project set-up installs the skill pack and MCP settings.
  stage_project::use_skill_pack();
  start_mcp_server(port);
  // The development tile simulator stops before an update installs.
  update::set_before_install([] { playback::stop_tile_sim(); });
  // The network self-check asks the host firewall for the step ports' rule.
  diagnostics::set_firewall_probe([] { return playback::firewall_rule_exists(); });
  // 4. Tray.
  build_tray(s);
  // 5. Screens fingerprint.
  lib::refresh_screens_fingerprint();
  if (!s.selftest_shot.empty()) selftest_step(s);
}

// ---- self-test (TAVIK_EDITOR_SELFTEST=<screenshot.png>) -------------------
// Drives the running editor through the paths a person uses: the page loads
// from the file table, a command goes through the bridge and back, a close
// request hides the main window, and quit ends the process.

void call_in_page(const char* body, std::function<void(bool, std::string)> done) {
  auto* cb = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      g_shell->view, body, -1, nullptr, nullptr, nullptr, nullptr,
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
  gtk_window_close(GTK_WINDOW(g_shell->main_window));
  later(800, [] {
    GdkWindow* gw = gtk_widget_get_window(g_shell->main_window);
    const bool minimised = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    std::cout << "[selftest] after close: visible="
              << (gtk_widget_get_visible(g_shell->main_window) ? "yes" : "no")
              << " minimised=" << (minimised ? "yes" : "no") << " tray=" << (tray_shown() ? "yes" : "no")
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
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(g_shell->main_window));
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
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(g_shell->main_window));
  auto* bar = box ? g_object_get_data(G_OBJECT(box), "menubar") : nullptr;
  std::cout << "[selftest] menubar after release: " << (bar ? "present" : "gone") << std::endl;
}

Display* selftest_x() { return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(g_shell->main_window)); }

// Where a point of the page is on the screen.
std::pair<int, int> page_point(int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_shell->view)), &ox, &oy);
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
  GdkWindow* gw = gtk_widget_get_window(g_shell->main_window);
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

std::pair<int, int> main_frame_position() {
  GdkRectangle r{};
  if (GdkWindow* gw = gtk_widget_get_window(g_shell->main_window)) gdk_window_get_frame_extents(gw, &r);
  return {r.x, r.y};
}

// A drag of the page's title bar with the pointer of the X server: the page
// answers the press with the start-dragging operation, and the window
// manager moves the window with the pointer.
void selftest_drag(std::function<void()> next) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g_shell->view));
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
    GdkWindow* mw = gtk_widget_get_window(GTK_WIDGET(g_shell->view));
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
  webkit_web_view_load_uri(g_shell->view, (std::string(kAppOrigin) + std::string(kSelftestPage)).c_str());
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
              show_main_window();  // as the tray's "open" does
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
  GdkWindow* gw = gtk_widget_get_window(g_shell->main_window);
  GdkPixbuf* pb = gw ? gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                  gdk_window_get_height(gw))
                     : nullptr;
  if (pb && gdk_pixbuf_save(pb, g_shell->selftest_shot.c_str(), "png", nullptr, nullptr))
    std::cout << "[selftest] screenshot " << g_shell->selftest_shot << std::endl;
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
    show_main_window();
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
              wait_until([] { return gtk_window_is_maximized(GTK_WINDOW(g_shell->main_window)) != 0; }, [=](bool max) {
                later(300, [=] {
                  click("maximize", [=] {
                    wait_until([] { return !gtk_window_is_maximized(GTK_WINDOW(g_shell->main_window)); },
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
                                            << (gtk_widget_get_visible(g_shell->main_window) ? "yes" : "no")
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
  if (g_game.window) {
    gtk_window_get_size(GTK_WINDOW(g_game.window), &w, &h);
    title = gtk_window_get_title(GTK_WINDOW(g_game.window));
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
      if (g_game.window) gtk_widget_destroy(g_game.window);
      open("{url:'http://localhost:9/c', title:'C', w:3840, h:2160}", [next] {
        if (g_game.window) gtk_widget_destroy(g_game.window);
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
          g_shell->exit_code = 1;
          gtk_main_quit();
        }
      });
}

void selftest_step(Shell&) { later(250, [] { selftest_wait_page(480); }); }

// ---- start -----------------------------------------------------------------

void tell_already_running(bool has_display) {
  if (has_display) {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s",
                                          std::string(kAlreadyRunning).c_str());
    gtk_window_set_title(GTK_WINDOW(d), std::string(kWindowTitle).c_str());
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  } else {
    std::cerr << kWindowTitle << ": " << kAlreadyRunning << std::endl;
  }
}

}  // namespace

int run(int argc, char** argv) {
  // 1. The debugging option.
  std::vector<std::string> args(argv, argv + argc);
  if (!apply_cdp(args, std::cout)) {
    std::cerr << "setting the environment failed\n";
    return 101;
  }
  // 2. Single instance.
  auto app_data = lib::app_data_dir();
  InstanceGuard guard(app_data);
  if (guard.state() == InstanceGuard::State::AlreadyRunning) {
    tell_already_running(gtk_init_check(&argc, &argv));
    return 0;
  }
  // Ctrl-C and SIGTERM give back the edit lock and remove the temporary
  // folders and files of a running publish before the process ends, as in
  // qvx.
  cmd::handle_interrupts();
  // 4. The configuration, on its own 8 MiB thread.
  Shell shell;
  bool config_ok = false;
  try {
    sys::Thread t("config", std::size_t(8) << 20, [&] {
      try {
        shell.config = generate_context();
        config_ok = true;
      } catch (...) {
      }
    });
    t.join();
  } catch (const Error& e) {
    std::cerr << "unable to create thread with 8MiB stack: " << e.what() << std::endl;
    return 101;
  }
  if (!config_ok) {
    std::cerr << "creating the generated application configuration failed" << std::endl;
    return 101;
  }
  // 3, 5. The shell.
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "building the application failed: cannot open the display" << std::endl;
    return 101;
  }
  if (const char* shot = std::getenv("TAVIK_EDITOR_SELFTEST")) shell.selftest_shot = shot;
  g_shell = &shell;
  commands::set_shell_hooks({[] { on_main(end_event_loop); }, open_game_window});
  events::ScopedSink sink(std::make_shared<WebViewSink>());
  // The granted shell operations run on the main thread, where page messages
  // arrive.
  set_operation_runner(run_operation);
  // Byte answers no page fetched are dropped once they have waited too long.
  g_timeout_add_seconds(10, [](gpointer) -> gboolean {
    expire_bytes();
    return G_SOURCE_CONTINUE;
  }, nullptr);
  // The editor's own pages may call the static preview server.
  stage_project::set_preview_allowed_origins({std::string(kAppOrigin)});
  create_main_window(shell);
  install_screen_windows(shell.main_window);
  // 6. The event loop; the set-up step runs once it is ready.
  on_main([&shell] { setup(shell); });
  gtk_main();
  set_operation_runner({});
  release_all_resources();
  remove_screen_windows();
  lib::mark_clean_exit();
  commands::set_shell_hooks({});
  g_shell = nullptr;
  return shell.exit_code;
}

}  // namespace tavik::shell
