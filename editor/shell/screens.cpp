/*
 * Keeps one GTK window with a web view per screen label in a single main-thread record, and
 * answers the page requests of the screen scheme. A layout call arrives through the playback hook,
 * moves to the main thread, creates missing windows, loads changed addresses, lets the playback
 * code place the windows, and then shows them. Page requests go to a handler that turns a playback
 * response into a stream. Installing creates the record and removing deletes it, so the entry
 * points that use it check for null first.
 */
#include "editor/shell/screens.hpp"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "editor/events/sink.hpp"
#include "editor/playback/scheme.hpp"
#include "editor/playback/screens.hpp"
#include "editor/playback/windows.hpp"
#include "editor/shell/bridge.hpp"
#include "editor/shell/start.hpp"
#include "editor/shell/windows.hpp"
#include "engine/engine/project/screens.hpp"

namespace tavik::shell {

namespace {

// The view is a child of the window and goes with it when it is destroyed. The address is the one
// layout_now last loaded, empty before the first load.
struct ScreenWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string address;
};

// Entries are added by ensure_window and stay until the whole record is deleted, even if the
// project later has fewer screens.
struct Windows {
  GtkWidget* main_window = nullptr;
  std::map<std::string, ScreenWindow> by_label;
};
Windows* g_windows = nullptr;  // main thread only

// ---- the scheme ------------------------------------------------------------

void serve_screen(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  playback::ScreenResponse r = playback::serve_screen_request(uri ? uri : "");
  std::int64_t length = 0;
  // The response keeps its own reference to the stream, so the one returned here is dropped at the
  // end.
  GInputStream* stream = screen_body_stream(r, length);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    // WebKit takes the MIME type from this separate setter, so the value is set there as well as
    // among the headers.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(resp, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- the windows -------------------------------------------------------------

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Returning TRUE stops GTK's default handler, which would destroy the window and leave dangling
// pointers in the record.
gboolean on_screen_delete(GtkWidget* w, GdkEvent*, gpointer) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "label"));
  gtk_widget_hide(w);
  std::cout << "[screen] " << (label ? label : "") << " 关闭请求已转为隐藏（窗口保留）" << std::endl;
  return TRUE;
}

// Screen windows show screen pages only.
gboolean on_screen_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's default handling; only navigations and new windows are
  // decided here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  // The added slash keeps a longer host name that merely begins with the origin from matching.
  const std::string origin = std::string(playback::kScreenOrigin) + "/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (u.rfind(origin, 0) == 0 || u == "about:blank"))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returns the label's existing window or builds one, not yet shown. The reference stays valid
// while other labels are added, since std::map does not move its entries.
ScreenWindow& ensure_window(const std::string& label) {
  auto it = g_windows->by_label.find(label);
  if (it != g_windows->by_label.end()) return it->second;
  // A screen window's page falls under the same grant as the main window's
  // when it is of the app's own origin; its project pages are not, and the
  // bridge refuses them.
  WebKitWebView* view = new_bridged_view(label);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_screen_policy), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window owns this copy of the label and frees it with itself; the close handler reads it
  // for its log line.
  g_object_set_data_full(G_OBJECT(win), "label", g_strdup(label.c_str()), g_free);
  gtk_window_set_title(GTK_WINDOW(win), label.c_str());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_screen_delete), nullptr);
  auto& w = g_windows->by_label[label];
  w.window = win;
  w.view = view;
  return w;
}

// The arrangement's view of the GTK windows.
class GtkScreenOps : public playback::ScreenWindowOps {
public:
  std::optional<playback::WorkArea> work_area() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    // The main window picks the monitor once it has a GdkWindow; otherwise the primary monitor is
    // used, then the first one.
    if (g_windows->main_window) {
      if (GdkWindow* gw = gtk_widget_get_window(g_windows->main_window))
        monitor = gdk_display_get_monitor_at_window(display, gw);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    scale_ = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    // GDK reports scaled units, and the arrangement works in device pixels: a 1920 by 1040 area at
    // scale 2 becomes 3840 by 2080. place() divides by the same factor, so work_area() has to run
    // first on the same object; until then the scale is 1.
    return playback::WorkArea{r.x * scale_, r.y * scale_, r.width * scale_, r.height * scale_};
  }
  bool exists(const std::string& label) override { return g_windows->by_label.count(label) > 0; }
  void place(const std::string& label, const playback::WindowPlace& p) override {
    GtkWindow* w = GTK_WINDOW(g_windows->by_label.at(label).window);
    gtk_window_move(w, p.x / scale_, p.y / scale_);
    // The cap at 2^30 keeps the unsigned size within int, and the floor of 1 is there because GTK
    // needs a positive size: a width of 1 at scale 2 would divide to 0.
    gtk_window_resize(w, std::max<int>(1, static_cast<int>(std::min<std::uint32_t>(p.width, 1u << 30)) / scale_),
                      std::max<int>(1, static_cast<int>(std::min<std::uint32_t>(p.height, 1u << 30)) / scale_));
  }
  void send(const std::string& label, std::string_view name, const nlohmann::json& payload) override {
    run_script(g_windows->by_label.at(label).view, event_script(name, payload.dump()));
  }
  void hide(const std::string& label) override { gtk_widget_hide(g_windows->by_label.at(label).window); }

private:
  int scale_ = 1;
};

// Creates and loads every screen's window before arranging, so the arrangement can find each
// label.
void layout_now() {
  if (!g_windows) return;
  const auto screens = playback::stage_screens();
  for (std::size_t i = 0; i < screens.size(); ++i) {
    // Labels count from 1 while the list counts from 0: screens[0] is "screen_1".
    auto& w = ensure_window(playback::screen_label(i + 1));
    const std::string address = playback::screen_page_address(screens::safe_screen_name(screens[i].name));
    // A page is loaded only when its address changed, so a repeated layout leaves a running page
    // alone.
    if (w.address != address) {
      w.address = address;
      webkit_web_view_load_uri(w.view, address.c_str());
    }
  }
  GtkScreenOps ops;
  playback::arrange_screen_windows(screens, ops, std::cout);
  // Showing comes after placing, so a new window has its position and size before it is first
  // mapped. Windows left over from a longer screen list are not shown again here.
  for (std::size_t i = 0; i < screens.size(); ++i) {
    GtkWidget* win = g_windows->by_label.at(playback::screen_label(i + 1)).window;
    gtk_widget_show_all(win);
  }
}

// Returns how many screen windows exist, hidden ones included, not how many pages have reloaded.
int reload_now() {
  if (!g_windows) return 0;
  int count = 0;
  for (const auto& [label, w] : g_windows->by_label)
    if (label.rfind(playback::kScreenLabelPrefix, 0) == 0) ++count;
  events::emit("screen-reload", nullptr);  // the shell's sink reaches every window
  return count;
}

// Runs `fn` on the main thread and waits for its result (a call from the
// main thread runs at once).
template <class T>
T on_main_wait(std::function<T()> fn, T fallback) {
  // Within a main loop callback the caller already owns the default context. Queueing and waiting
  // there would block the very loop that has to run the task.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  // The queued callback holds its own reference to the task, so the task can still run after the
  // waiting caller has given up.
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto result = task->get_future();
  auto* p = new std::shared_ptr<std::packaged_task<T()>>(task);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<T()>>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::shared_ptr<std::packaged_task<T()>>*>(d); });
  // After 30 seconds the caller gets the fallback, but the queued task is not cancelled and may
  // still take effect later.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fallback;
  return result.get();
}

}  // namespace

// Empties the response: either its descriptor or its body moves into the stream, so a response can
// be used only once.
GInputStream* screen_body_stream(playback::ScreenResponse& r, std::int64_t& length) {
  if (r.file) {
    // The size is read before release() takes the descriptor out of the file object.
    length = static_cast<std::int64_t>(r.file.size());
    return g_unix_input_stream_new(r.file.release(), TRUE);
  }
  // The memory stream does not copy the data, so the text lives on the heap, attached to the
  // stream, and is freed together with it.
  auto* bytes = new std::string(std::move(r.body));
  length = static_cast<std::int64_t>(bytes->size());
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "bytes", bytes, [](gpointer d) { delete static_cast<std::string*>(d); });
  return stream;
}

// Marking the scheme secure avoids mixed content blocking, and marking it CORS-enabled lets pages
// make cross-origin requests to it.
void register_screen_scheme(WebKitWebContext* context) {
  const std::string scheme(playback::kScreenScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_screen, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
}

// A second call keeps the existing windows and replaces only the main window and the hooks.
void install_screen_windows(GtkWidget* main_window) {
  if (!g_windows) g_windows = new Windows;
  g_windows->main_window = main_window;
  // The layout task returns a bool only because on_main_wait needs a value to wait for.
  playback::set_screen_window_hooks({[] { on_main_wait<bool>([] { layout_now(); return true; }, false); },
                                     [] { return on_main_wait<int>(reload_now, 0); }});
}

// The hooks go first so that no new layout starts during the teardown. A layout or reload already
// queued then finds the record null and does nothing.
void remove_screen_windows() {
  playback::set_screen_window_hooks({});
  if (!g_windows) return;
  for (auto& [label, w] : g_windows->by_label) gtk_widget_destroy(w.window);
  delete g_windows;
  g_windows = nullptr;
}

void run_in_screen_windows(const std::string& script) {
  if (!g_windows) return;
  for (auto& [label, w] : g_windows->by_label) run_script(w.view, script);
}

GtkWidget* screen_window(const std::string& label) {
  if (!g_windows) return nullptr;
  auto it = g_windows->by_label.find(label);
  return it == g_windows->by_label.end() ? nullptr : it->second.window;
}

WebKitWebView* screen_view(const std::string& label) {
  if (!g_windows) return nullptr;
  auto it = g_windows->by_label.find(label);
  return it == g_windows->by_label.end() ? nullptr : it->second.view;
}

std::vector<std::string> screen_labels() {
  std::vector<std::string> out;
  if (g_windows)
    for (const auto& [label, w] : g_windows->by_label) out.push_back(label);
  return out;
}

}  // namespace tavik::shell
