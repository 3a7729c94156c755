#pragma once
// Desktop notifications through the system's notification service.
#include <string>
#include <string_view>

#include "shell/plugins.h"

namespace kx::shell::gtk {

// Plain text as notification body markup: "&", "<" and ">" escaped.
std::string plain_body_as_markup(std::string_view body);

class Notifier final : public NativeNotifier {
 public:
  explicit Notifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Result<void> notify(const std::string& title, const std::string& body) override;

 private:
  std::string app_name_;
  bool started_ = false;  // the service is reached at the first notification only
};

}  // namespace kx::shell::gtk
