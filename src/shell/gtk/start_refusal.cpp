// A refusal to start, said before any window of the application exists.
#include <cstdio>

#include "shell/gtk/dialogs.h"
#include "shell/shell.h"

namespace kx::shell {

void show_start_refusal(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dlg = gtk::message_dialog(nullptr, title, text);
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
}

}  // namespace kx::shell
