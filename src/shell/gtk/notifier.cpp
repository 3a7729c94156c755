#include "shell/gtk/notifier.h"

#include <libnotify/notify.h>

namespace kx::shell::gtk {

Notifier::~Notifier() {
  if (started_) notify_uninit();
}

Result<void> Notifier::notify(const std::string& title, const std::string& body) {
  if (!started_) {
    if (!notify_init(app_name_.c_str())) return Err("the notification service is unavailable");
    started_ = true;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), "dialog-information");
  GError* err = nullptr;
  gboolean shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string text = err ? err->message : "the notification was not shown";
    g_clear_error(&err);
    return Err(text);
  }
  return {};
}

}  // namespace kx::shell::gtk
