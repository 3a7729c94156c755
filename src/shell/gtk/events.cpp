#include "shell/gtk/events.h"

#include <string>
#include <utility>

#include "shell/bridge.h"

namespace kx::shell::gtk {

// Shared by the delivery, the queued events and the window timer, any of which may outlive the
// view. Used on the main thread only.
struct EventTarget {
  WebKitWebView* view = nullptr;
  ProgressPacer pacer;
  guint window_timer = 0;
};

namespace {

struct PendingEvent {
  std::shared_ptr<EventTarget> target;
  ProgressPacer::Event event;
};

void send_event(const EventTarget& t, const ProgressPacer::Event& e) {
  if (!t.view) return;
  std::string script = event_script(e.name, e.payload);
  webkit_web_view_evaluate_javascript(t.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean end_event_window(gpointer data) {
  auto& t = **static_cast<std::shared_ptr<EventTarget>*>(data);
  if (auto held = t.pacer.window_end()) send_event(t, *held);
  if (t.pacer.window_open()) return G_SOURCE_CONTINUE;
  t.window_timer = 0;
  return G_SOURCE_REMOVE;
}

// Sends what the pacer lets through now, and keeps the window timer running exactly while the
// pacer's window is open.
void pace_event(const std::shared_ptr<EventTarget>& target, ProgressPacer::Event e) {
  EventTarget& t = *target;
  for (const auto& out : t.pacer.offer(std::move(e))) send_event(t, out);
  if (t.pacer.window_open() == (t.window_timer != 0)) return;
  if (t.window_timer) {
    g_source_remove(t.window_timer);
    t.window_timer = 0;
  } else {
    t.window_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, ProgressPacer::kWindowMs, &end_event_window,
                                        new std::shared_ptr<EventTarget>(target),
                                        +[](gpointer d) { delete static_cast<std::shared_ptr<EventTarget>*>(d); });
  }
}

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> p(static_cast<PendingEvent*>(data));
  pace_event(p->target, std::move(p->event));
  return G_SOURCE_REMOVE;
}

}  // namespace

EventDelivery::EventDelivery() : target_(std::make_shared<EventTarget>()) {}

EventDelivery::~EventDelivery() { target_->view = nullptr; }

void EventDelivery::attach(WebKitWebView* view) { target_->view = view; }

EventSink EventDelivery::sink() const {
  return [target = target_](std::string_view name, const json::Json& payload) {
    auto* p = new PendingEvent{target, {std::string(name), payload}};
    g_idle_add_full(G_PRIORITY_DEFAULT, &deliver_event, p, nullptr);
  };
}

}  // namespace kx::shell::gtk
