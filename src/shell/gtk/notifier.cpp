#include "shell/gtk/notifier.h"

#include <libnotify/notify.h>

#include <cstring>

namespace kx::shell::gtk {
namespace {

// Whether the server reads the body as markup; one that does not shows it as it comes.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next)
    if (c->data && std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string plain_body_as_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

Notifier::~Notifier() {
  if (started_) notify_uninit();
}

Result<void> Notifier::notify(const std::string& title, const std::string& body) {
  if (!started_) {
    if (!notify_init(app_name_.c_str())) return Err("the notification service is unavailable");
    started_ = true;
  }
  // Both are plain text (a title of a site, an error of a tool): a server that reads markup in the
  // body gets it escaped, so that it shows what was written. The summary is never markup.
  const std::string shown = server_reads_body_markup() ? plain_body_as_markup(body) : body;
  NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), "dialog-information");
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) {
    std::string text = err ? err->message : "the notification was not shown";
    g_clear_error(&err);
    return Err(text);
  }
  return {};
}

}  // namespace kx::shell::gtk
