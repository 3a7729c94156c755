#pragma once
// The native dialogs as GTK builds them. Their buttons are Russian whatever the system's locale,
// like every text of the page beside them.
#include <gtk/gtk.h>

#include <string>

#include "shell/plugins.h"

namespace kx::shell::gtk {

// A question with «Да» (GTK_RESPONSE_YES) and «Нет» (GTK_RESPONSE_NO).
GtkWidget* question_dialog(GtkWindow* parent, const std::string& title, const std::string& text);
// A message with «ОК».
GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& text);
// A file or folder chooser; GTK_RESPONSE_ACCEPT when a path was chosen.
GtkWidget* file_dialog(GtkWindow* parent, const FileDialog& d);

}  // namespace kx::shell::gtk
