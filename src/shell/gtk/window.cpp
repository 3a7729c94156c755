/*
 * Wraps one GTK top-level window and carries out what the page asks of it. create() comes first,
 * since the other methods use the widget it stores. take_presses_from() then watches the view's
 * mouse presses: one at the edge starts a resize, and the time of the latest one is kept for
 * start_dragging(), which the page calls separately.
 */
#include "shell/gtk/window.h"

namespace kx::shell::gtk {

void Window::create(const WindowConfig& w, std::span<const unsigned char> icon_rgba) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(gtk(), w.title.c_str());
  gtk_window_set_default_size(gtk(), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(gtk(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (w.centered) gtk_window_set_position(gtk(), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gtk(), w.decorations);
  // A buffer of any other size, an empty one included, leaves the window without an icon of its
  // own. The pixbuf does not copy the pixels and has no free function, so the buffer must outlive
  // the icon.
  if (icon_rgba.size() == std::size_t{kIconSize} * kIconSize * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(gtk(), icon);
    g_object_unref(icon);
  }
}

void Window::take_presses_from(GtkWidget* view) {
  g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                     auto* w = static_cast<Window*>(self);
                     // Stored before the edge test, so it is set for presses that go on to the
                     // page too. A TRUE result from the next call keeps the press from the page.
                     w->last_press_time_ = e->time;
                     return w->begin_edge_resize(e);
                   }),
                   this);
}

void Window::minimize() { gtk_window_iconify(gtk()); }

void Window::toggle_maximize() {
  if (gtk_window_is_maximized(gtk())) gtk_window_unmaximize(gtk());
  else gtk_window_maximize(gtk());
}

// Sends the window through its delete-event, as a close button would, instead of destroying it
// directly.
void Window::close() { gtk_window_close(gtk()); }

Result<void> Window::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask{};
  gdk_window_get_device_position(gtk_widget_get_window(window_), pointer, nullptr, nullptr, &mask);
  // The request arrives apart from the press, and the button may be up again by now, so the
  // pointer's current state is asked.
  if (!(mask & GDK_BUTTON1_MASK)) return Err("start_dragging: the left mouse button is not held");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk(), 1, x, y, last_press_time_);
  return {};
}

WindowState Window::state() const {
  WindowState s;
  GdkWindow* gw = gtk_widget_get_window(window_);
  // Before the window is realized it has no GdkWindow; the state flags then count as empty.
  GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState{};
  s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  s.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
  s.focused = gtk_window_is_active(gtk());
  s.visible = gtk_widget_get_visible(window_) && !s.minimized;
  s.decorated = gtk_window_get_decorated(gtk());
  s.resizable = gtk_window_get_resizable(gtk());
  gtk_window_get_size(gtk(), &s.width, &s.height);
  s.scale = gtk_widget_get_scale_factor(window_);
  s.title = gtk_window_get_title(gtk());
  return s;
}

// Without a system frame the window has no resize borders: a left press on the outermost pixels of
// the page resizes the window from that edge or corner instead.
gboolean Window::begin_edge_resize(GdkEventButton* e) {
  constexpr int kBorder = 5;
  // Double and triple clicks come as other event types and are left to the page, as are presses
  // while maximized.
  if (e->type != GDK_BUTTON_PRESS || e->button != 1 || gtk_window_is_maximized(gtk())) return FALSE;
  int w = 0, h = 0;
  gtk_window_get_size(gtk(), &w, &h);
  // In a window 800 wide, x from 0 up to but not including 5 is left, and x from 795 on is right.
  // A press at x 797, y 2 is both top and right, so it resizes from the north-east corner.
  bool left = e->x < kBorder, right = e->x >= w - kBorder, top = e->y < kBorder, bottom = e->y >= h - kBorder;
  if (!(left || right || top || bottom)) return FALSE;
  GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                                : (left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST);
  gtk_window_begin_resize_drag(gtk(), edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

}  // namespace kx::shell::gtk
