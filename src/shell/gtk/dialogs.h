#pragma once
// The native dialogs as GTK builds them, and the page's dialogs on top of the window. Their buttons
// are Russian whatever the system's locale, like every text of the page beside them.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/plugins.h"

namespace kx::shell::gtk {

// A question with «Да» (GTK_RESPONSE_YES) and «Нет» (GTK_RESPONSE_NO).
GtkWidget* question_dialog(GtkWindow* parent, const std::string& title, const std::string& text);
// A message with «ОК».
GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& text);
// A file or folder chooser; GTK_RESPONSE_ACCEPT when a path was chosen.
GtkWidget* file_dialog(GtkWindow* parent, const FileDialog& d);

// The page's dialogs, each on top of the window and answered once.
class Dialogs final : public NativeDialogs {
 public:
  // The window the dialogs belong to; set once it exists.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  void pick(const FileDialog& d, std::function<void(std::optional<std::string>)> done) override;
  void message(const std::string& title, const std::string& text, std::function<void()> closed) override;
  void ask(const std::string& title, const std::string& text, std::function<void(bool)> done) override;
  bool busy() const override { return *asking_ > 0; }

 private:
  GtkWindow* parent_ = nullptr;
  std::shared_ptr<int> asking_ = std::make_shared<int>(0);  // pickers and questions on screen
};

}  // namespace kx::shell::gtk
