#pragma once
#include "app/app_handle.h"

namespace kx::commands {

// The setup hook: runs once when the event loop is ready. Logs the start line and starts the
// start-up yt-dlp update as a task nobody waits for.
void app_setup(const AppHandle& app);

}  // namespace kx::commands
