// The shell's open dialog: files or folders chosen by the user, answered when
// the dialog closes.
#include "editor/shell/ops_internal.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "editor/shell/windows.hpp"

namespace tavik::shell::ops_detail {

namespace {

using commands::Answer;

std::function<void(GtkWidget*)> g_dialog_hook;

}  // namespace

// Builds and shows the dialog, then returns at once; the call is answered later, by the response
// handler.
void dialog_op(Ctx& c, std::string_view name) {
  if (name != "open") return;
  const json* o = c.a.find("options");
  // The settings may come inside "options" or directly among the call's arguments.
  Args oa{o ? *o : c.a.j, c.a.op};
  const bool folder = oa.flag("directory", false), multiple = oa.flag("multiple", false);
  GtkWindow* parent = GTK_WINDOW(find_window(c.caller.label));
  GtkWidget* d = gtk_file_chooser_dialog_new(
      oa.opt_str("title").value_or(folder ? "选择文件夹" : "选择文件").c_str(), parent,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
      "打开", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // The answer is made of file system paths, so the choice is kept to local files.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (auto def = oa.opt_str("defaultPath")) {
    // An existing folder is opened as the starting place; any other path is passed on as the file
    // to preselect.
    if (g_file_test(def->c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, def->c_str());
    else gtk_file_chooser_set_filename(chooser, def->c_str());
  }
  if (const json* filters = oa.find("filters"); filters && filters->is_array()) {
    for (const auto& f : *filters) {
      Args fa{f, c.a.op};
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, fa.opt_str("name").value_or("").c_str());
      // "png" becomes the pattern "*.png", while "*" stays as it is and matches every name.
      for (const auto& ext : fa.strings("extensions"))
        gtk_file_filter_add_pattern(ff, ext == "*" ? "*" : ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, ff);
    }
  }
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  // The dialog outlives this call, so the handler needs its own copy of the responder; the signal
  // connection owns it and deletes it when released.
  auto* respond = new commands::Responder(c.respond);
  auto* multi = new bool(multiple);
  g_object_set_data_full(G_OBJECT(d), "multi", multi, [](gpointer p) { delete static_cast<bool*>(p); });
  g_signal_connect_data(
      d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* r = static_cast<commands::Responder*>(data);
        const bool many = *static_cast<bool*>(g_object_get_data(G_OBJECT(dlg), "multi"));
        // Stays null unless the user accepts, so cancelling or closing the dialog answers null.
        json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
          json all = json::array();
          std::string refused;  // a name the page could not hold unchanged
          for (GSList* f = files; f; f = f->next) {
            const char* name = static_cast<const char*>(f->data);
            // File names on disk may hold bytes that are not UTF-8. One such name refuses the
            // whole selection, and the first one found is reported.
            if (g_utf8_validate(name, -1, nullptr)) all.push_back(name);
            else if (refused.empty()) refused = shown_file_name(name);
            // gtk_file_chooser_get_filenames hands over both the strings and the list, so each
            // name is freed here and the list after the loop.
            g_free(f->data);
          }
          g_slist_free(files);
          // For a single chosen "/a.txt" the answer is ["/a.txt"] with multiple set and "/a.txt"
          // without it.
          answer = many ? all : (all.empty() ? json(nullptr) : all[0]);
          if (!refused.empty()) {
            if (*r) (*r)(Answer{Answer::Kind::Error, "选中的文件名不是有效的 UTF-8 文本，页面收不到：" + refused});
            *r = nullptr;
          }
        }
        // Skipped after a refusal, which has already emptied the responder.
        if (*r) (*r)(Answer{Answer::Kind::Json, answer.dump(-1, ' ', false, json::error_handler_t::replace)});
        *r = nullptr;  // answered once
        // Comes after the last use of r, because destroying the dialog releases the connection
        // that owns it.
        gtk_widget_destroy(GTK_WIDGET(dlg));
      }),
      respond, [](gpointer p, GClosure*) { delete static_cast<commands::Responder*>(p); }, GConnectFlags(0));
  // Without this, run_operation would send its "not found" error as soon as this function returns.
  c.answered = true;  // the response answers
  gtk_widget_show_all(d);
  if (g_dialog_hook) g_dialog_hook(d);
}

}  // namespace tavik::shell::ops_detail

namespace tavik::shell {

// Replaces the earlier hook; an empty function turns it off, since dialog_op tests it before
// calling.
void set_dialog_hook(std::function<void(GtkWidget*)> hook) { ops_detail::g_dialog_hook = std::move(hook); }

}  // namespace tavik::shell
