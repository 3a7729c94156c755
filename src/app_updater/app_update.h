#pragma once
// The application's own updates: a signed release manifest, a verified installer.
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/app_handle.h"
#include "app_updater/updater.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::app_updater {

// Tests shorten the limits and keep the process alive.
struct AppUpdateOptions {
  net::Limits manifest_limits = UpdaterSettings{}.manifest_limits;
  net::Limits download_limits = UpdaterSettings{}.download_limits;
  InstallHooks hooks = system_install_hooks();
};

Result<json::Json> check_app_update(const AppHandle& app, const AppUpdateOptions& options = {});
// Ends the process with code 0 once the installer runs; returns only on failure.
Result<void> install_app_update(const AppHandle& app, const AppUpdateOptions& options = {});

void emit_app_update_progress(const AppHandle& app, std::string_view stage, std::uint64_t downloaded,
                              std::optional<std::uint64_t> total);

}  // namespace kx::app_updater
