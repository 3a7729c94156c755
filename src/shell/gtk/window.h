#pragma once
// The application's one window: a top-level GTK window without a system frame, and what the page
// may do with it.
#include <gtk/gtk.h>

#include <span>

#include "shell/context.h"
#include "shell/plugins.h"

namespace kx::shell::gtk {

class Window final : public NativeWindow {
 public:
  // Creates the window, not shown yet.
  void create(const WindowConfig& config, std::span<const unsigned char> icon_rgba);
  GtkWidget* widget() const { return window_; }
  GtkWindow* gtk() const { return GTK_WINDOW(window_); }
  // Lets presses on `view` start a drag of the window or, on its outermost pixels, a resize.
  void take_presses_from(GtkWidget* view);

  void minimize() override;
  void toggle_maximize() override;
  void close() override;
  Result<void> start_dragging() override;
  WindowState state() const override;

 private:
  gboolean begin_edge_resize(GdkEventButton* e);

  GtkWidget* window_ = nullptr;
  guint32 last_press_time_ = GDK_CURRENT_TIME;
};

}  // namespace kx::shell::gtk
