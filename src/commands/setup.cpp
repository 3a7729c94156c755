/*
 * Ties the event loop's start and end to the downloader's clean-up and the updater.
 */
#include "commands/setup.h"

#include "app/identity.h"
#include "app/logger.h"
#include "app/runtime.h"
#include "downloader/process_helpers.h"
#include "downloader/run_files.h"
#include "updater/ytdlp_update.h"

namespace kx::commands {

void app_setup(const AppHandle& app) {
  log::info(log::kLib, "{}", identity::kStartLine);
  downloader::remove_leftovers_of_killed_runs(app);
  // The task holds its own copy of the handle, since it can outlast this call.
  app.runtime().spawn([app] { updater::startup_ytdlp_auto_update(app); });
}

void app_quit(const AppHandle& app) { downloader::end_children_on_quit(app); }

}  // namespace kx::commands
