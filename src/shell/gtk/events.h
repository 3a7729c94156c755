#pragma once
// Events from the application's threads reach the page on the main thread, progress steps paced
// by the ProgressPacer and its window timer.
#include <webkit2/webkit2.h>

#include <memory>

#include "app/app_handle.h"

namespace kx::shell::gtk {

struct EventTarget;

class EventDelivery {
 public:
  EventDelivery();
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // The application's event sink: callable from any thread, and harmless once the view is gone.
  EventSink sink() const;
  // Events go to this view from now on; none while it is null.
  void attach(WebKitWebView* view);

 private:
  std::shared_ptr<EventTarget> target_;
};

}  // namespace kx::shell::gtk
