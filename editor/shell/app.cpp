#include "editor/shell/app.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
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
#include "editor/shell/selftest.hpp"
#include "editor/shell/selftest_page.hpp"
#include "editor/shell/windows.hpp"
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
#include "engine/app/cmd/cmd.hpp"

// X11 last: its macros would clash with the names above.
#include <gtk/gtkx.h>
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
  if (!s.selftest_shot.empty())
    start_selftest({s.main_window, s.view, s.selftest_shot, tray_shown, show_main_window,
                    [] { return g_game.window; },
                    [] {
                      g_shell->exit_code = 1;
                      gtk_main_quit();
                    }});
}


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
  // Ctrl-C, SIGTERM and a closed terminal (SIGHUP) give back the edit lock
  // and remove the temporary folders and files of a running publish before
  // the process ends, as in qvx.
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
  // A lock left to give back once its database is free is not tried as the
  // process ends: no such thread outlives it.
  cmd::end_give_backs();
  remove_screen_windows();
  lib::mark_clean_exit();
  commands::set_shell_hooks({});
  g_shell = nullptr;
  return shell.exit_code;
}

}  // namespace tavik::shell
