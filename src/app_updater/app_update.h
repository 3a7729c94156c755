#pragma once
// The application's own updates: a signed release manifest, a verified installer.
#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::app_updater {

Result<json::Json> check_app_update(const AppHandle& app);
Result<void> install_app_update(const AppHandle& app);

}  // namespace kx::app_updater
