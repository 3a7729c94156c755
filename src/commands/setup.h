#pragma once
#include "app/app_handle.h"

namespace kx::commands {

// The setup hook: runs once when the event loop is ready. Logs the start line, removes what a
// killed run left behind and starts the start-up yt-dlp update as a task nobody waits for.
void app_setup(const AppHandle& app);

// The quit hook: runs once the event loop has ended, however it ended. No tool the application
// started outlives it.
void app_quit(const AppHandle& app);

}  // namespace kx::commands
