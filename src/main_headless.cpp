// The application without its window: starts the core, runs the setup hook and waits for its tasks.
#include <cstdio>

#include "app/app_handle.h"
#include "app/logger.h"
#include "app/runtime.h"
#include "commands/setup.h"

int main() {
  auto app = kx::AppHandle::create({});
  auto log_dir = app.app_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "error while running the application: %s\n", log_dir.error().c_str());
    return 101;
  }
  if (auto r = kx::log::start(*log_dir); !r) {
    std::fprintf(stderr, "error while running the application: %s\n", r.error().c_str());
    return 101;
  }
  std::fprintf(stderr, "korvex: built without the desktop shell; running the headless core only\n");
  kx::commands::app_setup(app);
  app.runtime().wait_idle();
  return 0;
}
