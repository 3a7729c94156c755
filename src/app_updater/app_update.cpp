#include "app_updater/app_update.h"

namespace kx::app_updater {

Result<json::Json> check_app_update(const AppHandle&) { return Err("not implemented: check_app_update"); }
Result<void> install_app_update(const AppHandle&) { return Err("not implemented: install_app_update"); }

}  // namespace kx::app_updater
