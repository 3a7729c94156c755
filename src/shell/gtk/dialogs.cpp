/*
 * Builds GTK dialogs and reports their outcome through callbacks, without running a nested main
 * loop. Each method of Dialogs creates its widget, hooks the callback to the "response" signal,
 * shows the dialog and returns at once; the answer comes later from the main loop. Pickers and
 * questions also raise a shared counter while they are open, which is what busy() reads. Plain
 * messages leave it alone.
 */
#include "shell/gtk/dialogs.h"

#include <glib.h>

#include <algorithm>
#include <utility>

namespace kx::shell::gtk {
namespace {

// The text goes through "%s" because GTK takes that argument as a printf format: a percent sign in
// a file name or title would otherwise be read as a directive.
GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, const std::string& title, const std::string& text) {
  // No stock buttons: GTK would label them in the system's language. Modal: the page takes no input
  // while the box is open.
  GtkWidget* dlg = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
                                          type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  return dlg;
}

// A tool picker's filter ("exe") names Windows programs. Programs here have no extension, so the
// filter lists what may be run instead.
bool lists_programs(const FileFilter& f) {
  // One "exe" in any letter case is enough to switch the whole filter to executables; its other
  // extensions are then not used.
  return std::any_of(f.extensions.begin(), f.extensions.end(),
                     [](const std::string& e) { return g_ascii_strcasecmp(e.c_str(), "exe") == 0; });
}

gboolean is_program(const GtkFileFilterInfo* info, gpointer) {
  // Folders usually carry the execute bit too, so they are ruled out separately. The name can be
  // null for an entry that has no local path.
  return info->filename && g_file_test(info->filename, G_FILE_TEST_IS_EXECUTABLE) &&
         !g_file_test(info->filename, G_FILE_TEST_IS_DIR);
}

using OnResponse = std::function<void(GtkDialog*, int)>;

// Runs `f` once with the dialog's answer, then destroys the dialog.
void on_response(GtkWidget* dlg, OnResponse f) {
  // The heap copy of `f` belongs to the signal connection, and GLib frees it through the last
  // callback when the handler goes away with the widget.
  g_signal_connect_data(
      dlg, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* fn = static_cast<OnResponse*>(data);
        (*fn)(d, response);
        *fn = [](GtkDialog*, int) {};  // a second response (destroy) answers nothing
        // Destroyed only after the callback has run, because pick still reads the chosen path from
        // the dialog.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new OnResponse(std::move(f)), +[](gpointer data, GClosure*) { delete static_cast<OnResponse*>(data); },
      GConnectFlags{});
}

}  // namespace

GtkWidget* question_dialog(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dlg = message_box(parent, GTK_MESSAGE_QUESTION, title, text);
  gtk_dialog_add_buttons(GTK_DIALOG(dlg), "Нет", GTK_RESPONSE_NO, "Да", GTK_RESPONSE_YES, nullptr);
  return dlg;
}

GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dlg = message_box(parent, GTK_MESSAGE_INFO, title, text);
  gtk_dialog_add_button(GTK_DIALOG(dlg), "ОК", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
  return dlg;
}

GtkWidget* file_dialog(GtkWindow* parent, const FileDialog& d) {
  // `save` takes precedence over `directory` when both are set, here and in the button label
  // below.
  auto action = d.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                       : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dlg = gtk_file_chooser_dialog_new(d.title.c_str(), parent, action, "Отмена", GTK_RESPONSE_CANCEL,
                                               d.save ? "Сохранить" : d.directory ? "Выбрать" : "Открыть",
                                               GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dlg);
  // Without this GTK would accept the name of an existing file without asking.
  if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!d.default_path.empty()) gtk_file_chooser_set_filename(chooser, d.default_path.c_str());
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // An ordinary extension becomes a glob, "mp4" giving "*.mp4".
    if (lists_programs(f)) gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, &is_program, nullptr, nullptr);
    else
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
  return dlg;
}

void Dialogs::pick(const FileDialog& d, std::function<void(std::optional<std::string>)> done) {
  GtkWidget* dlg = file_dialog(parent_, d);
  ++*asking_;
  // The callback holds its own reference to the counter, so lowering it stays valid even if this
  // object is destroyed before the answer.
  on_response(dlg, [asking = asking_, done = std::move(done)](GtkDialog* dialog, int response) {
    // Lowered before `done` runs, so a callback that checks busy() no longer counts this dialog.
    --*asking;
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      // GTK returns a newly allocated string, or null when the choice has no local path; `done`
      // then gets nothing, as on cancel.
      if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = p;
        g_free(p);
      }
    }
    done(std::move(path));
  });
  gtk_widget_show(dlg);
}

void Dialogs::message(const std::string& title, const std::string& text, std::function<void()> closed) {
  GtkWidget* dlg = message_dialog(parent_, title, text);
  // Any response counts as closed, including dismissal by Escape or the window manager.
  on_response(dlg, [closed = std::move(closed)](GtkDialog*, int) { closed(); });
  gtk_widget_show(dlg);
}

void Dialogs::ask(const std::string& title, const std::string& text, std::function<void(bool)> done) {
  GtkWidget* dlg = question_dialog(parent_, title, text);
  ++*asking_;
  on_response(dlg, [asking = asking_, done = std::move(done)](GtkDialog*, int response) {
    --*asking;
    // Only «Да» yields true; dismissing the question is the same as «Нет».
    done(response == GTK_RESPONSE_YES);
  });
  gtk_widget_show(dlg);
}

}  // namespace kx::shell::gtk
