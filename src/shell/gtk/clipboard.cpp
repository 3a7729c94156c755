#include "shell/gtk/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kx::shell::gtk {

using Done = std::function<void(std::optional<std::string>)>;

// One reader waiting for a transfer, on its own deadline.
struct ClipboardWaiter {
  Done done;  // empty once answered
  guint timer = 0;
};

// One request to the clipboard's owner and the readers waiting for it. Owned jointly by the reader
// (while it is the current one) and by the callbacks GLib and GTK hold, each freed exactly once.
struct ClipboardTransfer {
  std::shared_ptr<bool> alive;  // false once the reader is gone: nobody is answered any more
  std::vector<std::shared_ptr<ClipboardWaiter>> waiting;
  bool expired = false;  // a waiter's deadline passed, or the owner answered: no one joins any more
};

namespace {

void answer(const ClipboardTransfer& t, ClipboardWaiter& w, const std::optional<std::string>& text) {
  Done done = std::exchange(w.done, nullptr);
  if (done && *t.alive) done(text);
}

struct Expiry {
  std::shared_ptr<ClipboardTransfer> transfer;
  std::shared_ptr<ClipboardWaiter> waiter;
};

gboolean expire(gpointer data) {
  auto* e = static_cast<Expiry*>(data);
  e->waiter->timer = 0;
  e->transfer->expired = true;
  std::erase(e->transfer->waiting, e->waiter);
  answer(*e->transfer, *e->waiter, std::nullopt);
  return G_SOURCE_REMOVE;
}

void received(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<std::shared_ptr<ClipboardTransfer>> holder(static_cast<std::shared_ptr<ClipboardTransfer>*>(data));
  ClipboardTransfer& t = **holder;
  t.expired = true;
  std::optional<std::string> got;
  if (text) got = text;
  auto waiting = std::exchange(t.waiting, {});
  for (auto& w : waiting) {
    if (w->timer) g_source_remove(std::exchange(w->timer, 0));
    answer(t, *w, got);
  }
}

}  // namespace

ClipboardReader::ClipboardReader() : alive_(std::make_shared<bool>(true)) {}

ClipboardReader::~ClipboardReader() { *alive_ = false; }

// GTK asks the owner without blocking the loop; a reader that comes while a transfer is under way
// waits for that one instead of starting another, unless that one has already run out of time (its
// owner stopped or gone: GTK gives up on it only after half a minute).
void ClipboardReader::read_text(Done done) {
  bool start = !current_ || current_->expired;
  if (start) current_ = std::make_shared<ClipboardTransfer>(ClipboardTransfer{alive_, {}, false});
  auto waiter = std::make_shared<ClipboardWaiter>(ClipboardWaiter{std::move(done), 0});
  current_->waiting.push_back(waiter);
  waiter->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kClipboardWaitMs, &expire, new Expiry{current_, waiter},
                                     +[](gpointer data) { delete static_cast<Expiry*>(data); });
  if (start)
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &received,
                               new std::shared_ptr<ClipboardTransfer>(current_));
}

}  // namespace kx::shell::gtk
