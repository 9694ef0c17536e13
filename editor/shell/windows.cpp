/*
 * Creates the GTK windows that show the app's pages and carries traffic between those pages and
 * the program. Messages from a page pass an origin check and go to the bridge, whose answers
 * return as scripts run in the window found by label. File drags are turned into enter, over, drop
 * and leave events, with the state of the drag kept on the view itself. Lookups by label try the
 * app windows first and then the screen windows. The window table and the widgets belong to the
 * main thread; other threads come in through on_main.
 */
#include "editor/shell/windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "editor/shell/bridge.hpp"
#include "editor/shell/screens.hpp"
#include "editor/shell/start.hpp"

namespace tavik::shell {

namespace {

// Holds app windows only, keyed by label. There is no lock, so code on another thread has to go
// through on_main before it reaches this table.
std::map<std::string, AppWindow>& registry() {
  static std::map<std::string, AppWindow> r;  // main thread only
  return r;
}

void eval(WebKitWebView* view, const std::string& script) {
  // A length of -1 means null-terminated text. No callback is given, so the script's result and
  // errors are not reported back.
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- the bridge ------------------------------------------------------------

// A message of the page of any bridged view (app and screen windows alike).
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // The page's address first: a message from a page that is not the app's
  // own (a project's page in a screen window) is dropped before its text is
  // converted or read, so such a page cannot hold up the window's thread.
  const char* uri = webkit_web_view_get_uri(view);
  // The address is null until the view has loaded something, and such a message is dropped as
  // well.
  if (!uri || !is_app_origin(uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  Caller caller{true, label_of(GTK_WIDGET(view))};
  // The page's text as the engine hands it over, not copied again.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  // The data pointer can be null for empty bytes, so pointer and size are both replaced below to
  // form a valid empty view.
  const auto* text = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
  // The view points into the GBytes block, and the shared pointer beside it keeps that block alive
  // for as long as the message lives, on whichever thread that is.
  MessageText message{std::string_view(text ? text : "", text ? size : 0),
                      std::shared_ptr<const void>(bytes, [](const void* b) {
                        // A shared_ptr built with a deleter runs it even for a null pointer, hence
                        // the test.
                        if (b) g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(b)));
                      })};
  // The answer may come from another thread: it goes to the page of the
  // window by label, on the main thread, if that window still exists.
  std::string label = caller.label;
  take_message(
      std::move(message), caller,
      [label](std::string script) {
        // Captures the label and not the view pointer, because the window may be destroyed before
        // the answer arrives. The lookup then finds nothing and the script is dropped.
        on_main([label, script = std::move(script)] { run_script_in(label, script); });
      },
      on_main);
}

// Pages of other origins never load in an app window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // FALSE leaves responses to WebKit's default handling. The cast below is only valid for the
  // navigation and new-window types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // New-window requests fail the type test, so they are ignored even when they point to the app's
  // own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (is_app_origin(uri) || std::string_view(uri) == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit that the decision has been made here, whichever way it went.
  return TRUE;
}

// ---- file drops --------------------------------------------------------------

struct DragState {
  bool inside = false;    // a file drag is over the view
  bool entered = false;   // its enter event went out
  bool dropping = false;  // the drop waits for its data
  // The last pointer position in widget coordinates, kept because the enter event is sent later,
  // when the paths arrive.
  int x = 0, y = 0;
  // Id of the idle callback that may send the leave event; 0 when none is pending.
  guint leave_source = 0;
};

// The state is created on first use and owned by the view, which deletes it when the view is
// finalised. The reference must not be kept beyond that.
DragState& drag_state(WebKitWebView* view) {
  auto* s = static_cast<DragState*>(g_object_get_data(G_OBJECT(view), "tavik-drag"));
  if (!s) {
    s = new DragState;
    g_object_set_data_full(G_OBJECT(view), "tavik-drag", s, [](gpointer d) { delete static_cast<DragState*>(d); });
  }
  return *s;
}

void send_drag_event(WebKitWebView* view, std::string_view name, const nlohmann::json& payload) {
  // The replace handler puts a substitute character where text is not valid UTF-8; the default
  // handler would throw an exception inside a GTK callback.
  eval(view, event_script(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

nlohmann::json position(WebKitWebView* view, int x, int y) {
  const int sc = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  // GTK reports logical pixels and the page events carry device pixels: (100, 50) at scale factor
  // 2 becomes (200, 100).
  return {{"x", x * sc}, {"y", y * sc}};
}

void drag_entered(WebKitWebView* view, const std::vector<std::string>& paths, int x, int y) {
  send_drag_event(view, kDragEnter, {{"paths", paths}, {"position", position(view, x, y)}});
}
void drag_over(WebKitWebView* view, int x, int y) {
  send_drag_event(view, kDragOver, {{"position", position(view, x, y)}});
}
void drag_dropped(WebKitWebView* view, const std::vector<std::string>& paths, int x, int y) {
  send_drag_event(view, kDragDrop, {{"paths", paths}, {"position", position(view, x, y)}});
}
// The leave event has a JSON null as its payload, since nullptr converts to null.
void drag_left(WebKitWebView* view) { send_drag_event(view, kDragLeave, nullptr); }

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GdkDragContext* ctx) {
  // The list belongs to the drag context, so it is walked but not freed.
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

void cancel_leave(DragState& s) {
  // The id is cleared afterwards, so that a source already removed is not removed a second time.
  if (s.leave_source) g_source_remove(s.leave_source);
  s.leave_source = 0;
}

// The first motion only asks for the file list, and on_drag_data sends the enter event once it
// arrives. Until then motions just update the position, so the page does not get an over event
// before its enter.
gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  if (!offers_files(ctx)) return FALSE;  // not a file drag: the page's own
  auto* view = WEBKIT_WEB_VIEW(w);
  auto& s = drag_state(view);
  // The pointer is back over the view, so a leave still waiting in the idle queue no longer
  // applies.
  cancel_leave(s);
  s.x = x;
  s.y = y;
  if (!s.inside) {
    s.inside = true;
    s.entered = false;
    s.dropping = false;
    gtk_drag_get_data(w, ctx, uri_list(), time);  // enter goes out with the paths
  } else if (s.entered) {
    drag_over(view, x, y);
  }
  // The drag source waits for an answer to each motion; this one offers a copy.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* w, GdkDragContext*, guint, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(w);
  auto& s = drag_state(view);
  // on_drag_motion has not claimed this drag, so WebKit's own handler must see the leave.
  if (!s.inside) return;
  // Keeps WebKit's default handler from treating the leave as part of a drag it was not told
  // about.
  g_signal_stop_emission_by_name(w, "drag-leave");
  // A drop also begins with a leave: the leave is sent only when no drop
  // follows it.
  cancel_leave(s);
  // GTK emits the leave immediately before the drop, so the decision is put off until the main
  // loop is idle. By then on_drag_drop has either cancelled this callback or not run at all.
  s.leave_source = g_idle_add(
      [](gpointer d) -> gboolean {
        auto* v = static_cast<WebKitWebView*>(d);
        auto& st = drag_state(v);
        st.leave_source = 0;
        if (st.inside && !st.dropping) {
          // A drag that left before its paths arrived sent no enter, so the page gets no leave
          // either.
          if (st.entered) drag_left(v);
          st = DragState{};
        }
        return G_SOURCE_REMOVE;
      },
      view);
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  if (!offers_files(ctx)) return FALSE;
  auto& s = drag_state(WEBKIT_WEB_VIEW(w));
  cancel_leave(s);
  // on_drag_data ignores data while this is false, so it is set here too, whatever the motions
  // before it did.
  s.inside = true;
  s.dropping = true;
  s.x = x;
  s.y = y;
  // Asks for the list again, this time for the drop. The drag is finished in on_drag_data, not
  // here.
  gtk_drag_get_data(w, ctx, uri_list(), time);
  return TRUE;
}

std::vector<std::string> paths_of(GtkSelectionData* sel) {
  std::vector<std::string> uris;
  gchar** list = sel ? gtk_selection_data_get_uris(sel) : nullptr;
  for (gchar** u = list; u && *u; ++u) uris.emplace_back(*u);
  // g_strfreev accepts null, which is what `list` is when there is no selection or it holds no
  // URIs.
  g_strfreev(list);
  std::vector<std::string> refused;
  auto paths = dropped_paths(uris, refused);
  for (const auto& name : refused)
    g_printerr("[drop] 文件名不是有效的 UTF-8 文本，页面收不到，已跳过：%s\n", name.c_str());
  return paths;
}

// ---- presses of the left button ------------------------------------------------

struct PressRecord {
  // True from a left press until its release, or until take_held_press hands the press out.
  bool held = false;
  ButtonPress press;
};

gboolean on_button(GtkWidget* view, GdkEventButton* e, gpointer) {
  // GTK reports double and triple clicks as extra event types; these are skipped because the plain
  // press events arrive as well.
  if (e->button != 1 || (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE)) return FALSE;
  auto* r = static_cast<PressRecord*>(g_object_get_data(G_OBJECT(view), "tavik-press"));
  if (!r) {
    r = new PressRecord;
    g_object_set_data_full(G_OBJECT(view), "tavik-press", r, [](gpointer d) { delete static_cast<PressRecord*>(d); });
  }
  r->held = e->type == GDK_BUTTON_PRESS;
  // Root coordinates and the event time describe the press independently of the view's place in
  // the window. A release leaves the values as they were and clears only the flag.
  if (r->held) r->press = {static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time};
  return FALSE;  // the page gets the press as well
}

// Both requests for the file list are answered here, and the `dropping` flag tells them apart: set
// means a drop, otherwise the list belongs to the enter event.
void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint,
                  guint time, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(w);
  auto& s = drag_state(view);
  if (!s.inside) return;  // the page's own drag
  g_signal_stop_emission_by_name(w, "drag-data-received");
  auto paths = paths_of(sel);
  if (s.dropping) {
    drag_dropped(view, paths, x, y);
    // Success is TRUE and delete is FALSE, so the source is not asked to remove the dropped files.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    s = DragState{};
  } else if (!s.entered) {
    s.entered = true;
    // Uses the latest motion's position, since the pointer may have moved while the list was being
    // fetched.
    drag_entered(view, paths, s.x, s.y);
  }
}

}  // namespace

// The function is moved to the heap and deleted by the destroy notice after its one run. It is
// queued even when called on the main thread, so it does not run before this returns.
void on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

WebKitWebView* new_bridged_view(const std::string& label) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The script goes in at document start, so the bridge exists before the page's own scripts run,
  // and only in the top frame.
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The name must match the detail in the signal name "script-message-received::tavik" below, or
  // messages would not reach the handler.
  webkit_user_content_manager_register_script_message_handler(ucm, "tavik");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", ucm, nullptr));
  g_signal_connect(ucm, "script-message-received::tavik", G_CALLBACK(on_script_message), view);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
  // The view holds its own reference to the manager, so the local one is given up.
  g_object_unref(ucm);
  // on_script_message reads this label to tell which window is calling, so it has to be set before
  // a page is loaded.
  g_object_set_data_full(G_OBJECT(view), "label", g_strdup(label.c_str()), g_free);
  return view;
}

AppWindow create_app_window(const std::string& label, const std::string& page) {
  // The navigation and drag handlers are added here and not in new_bridged_view, so other users of
  // that function do not get them.
  WebKitWebView* view = new_bridged_view(label);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window carries the label as well, because the destroy handler is given the window and not
  // the view.
  g_object_set_data_full(G_OBJECT(win), "label", g_strdup(label.c_str()), g_free);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and set to expand, which leaves the top of the box free for widgets packed
  // from the start.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     auto it = registry().find(label_of(w));
                     // The pointer is compared as well: if a newer window has taken over the
                     // label, the old one's destruction must not remove the newer entry.
                     if (it != registry().end() && it->second.window == w) registry().erase(it);
                   }),
                   nullptr);
  std::string uri = std::string(kAppOrigin) + "/" + (page.starts_with("/") ? page.substr(1) : page);
  webkit_web_view_load_uri(view, uri.c_str());
  AppWindow w{win, view, box};
  // An entry with the same label is replaced. The window has not been shown yet; that is left to
  // the caller.
  registry()[label] = w;
  return w;
}

// App windows come first, in the map's sorted order, followed by the screen windows.
std::vector<std::string> window_labels() {
  std::vector<std::string> out;
  for (const auto& [label, w] : registry()) out.push_back(label);
  for (auto& l : screen_labels()) out.push_back(l);
  return out;
}

GtkWidget* find_window(const std::string& label) {
  auto it = registry().find(label);
  if (it != registry().end()) return it->second.window;
  return screen_window(label);
}

WebKitWebView* find_view(const std::string& label) {
  auto it = registry().find(label);
  if (it != registry().end()) return it->second.view;
  return screen_view(label);
}

// Screen windows are not searched, so their labels give null here.
GtkWidget* find_box(const std::string& label) {
  auto it = registry().find(label);
  return it != registry().end() ? it->second.box : nullptr;
}

// A null or unlabelled widget gives an empty string, so callers need no null check.
std::string label_of(GtkWidget* w) {
  const char* l = w ? static_cast<const char*>(g_object_get_data(G_OBJECT(w), "label")) : nullptr;
  return l ? l : "";
}

void run_script_in(const std::string& label, const std::string& script) {
  if (WebKitWebView* v = find_view(label)) eval(v, script);
}

void run_script_everywhere(const std::string& script) {
  for (const auto& [label, w] : registry()) eval(w.view, script);
  run_in_screen_windows(script);
}

// Hands out a press at most once, and only while the button is really down.
std::optional<ButtonPress> take_held_press(const std::string& label) {
  WebKitWebView* view = find_view(label);
  auto* r = view ? static_cast<PressRecord*>(g_object_get_data(G_OBJECT(view), "tavik-press")) : nullptr;
  if (!r || !r->held) return std::nullopt;
  // Cleared before the display is asked, so the press is used up even when the checks below return
  // nothing.
  r->held = false;
  // The button as the display has it now: a release the page never saw
  // (another window took it) ends the press too.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(view));
  // The GDK window is null until the view is realised, and each later step passes that null along
  // to the test on `pointer`.
  GdkSeat* seat = gw ? gdk_display_get_default_seat(gdk_window_get_display(gw)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkModifierType mask{};
  if (!pointer) return std::nullopt;
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return std::nullopt;
  return r->press;
}

// Keeps the order of the URIs. Those that are not file URIs, or that name another host, are left
// out of both lists; only local names that are not valid UTF-8 go to `refused`.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris, std::vector<std::string>& refused) {
  std::vector<std::string> paths;
  const std::string_view here = g_get_host_name();
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const std::string_view h = host ? host : "";
    const bool local = h.empty() || h == "localhost" || h == here;
    if (file && local) {
      if (g_utf8_validate(file, -1, nullptr)) paths.emplace_back(file);
      else refused.push_back(shown_file_name(file));
    }
    g_free(file);
    g_free(host);
  }
  return paths;
}

std::string shown_file_name(const std::string& name) {
  // GLib replaces the bytes that are not valid UTF-8, so the result can be printed but may no
  // longer open the file.
  gchar* shown = g_filename_display_name(name.c_str());
  std::string out = shown ? shown : "";
  g_free(shown);
  return out;
}

// Sends the page the event sequence of a real drag without GTK signals or DragState. Enter goes
// out at (x, y), then over and the drop at one pixel further each way, or a leave when `drop` is
// false. An unknown label does nothing.
void simulate_file_drop(const std::string& label, const std::vector<std::string>& paths, int x, int y,
                        bool drop) {
  WebKitWebView* view = find_view(label);
  if (!view) return;
  drag_entered(view, paths, x, y);
  drag_over(view, x + 1, y + 1);
  if (drop) drag_dropped(view, paths, x + 1, y + 1);
  else drag_left(view);
}

}  // namespace tavik::shell
