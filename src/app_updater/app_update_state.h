#pragma once
#include <mutex>

namespace kx::app_updater {

// Serialises application-update checks and installs.
struct AppUpdateState {
  std::mutex lock;
};

}  // namespace kx::app_updater
