#include "app/instance_lock.h"

namespace kx {

Result<std::unique_ptr<platform::FileLock>> take_instance_lock(const AppHandle& app) {
  auto dir = app.own_data_dir("locks");
  if (!dir) return Err(dir.error());
  // The file stays when the copy ends; the system lets go of the lock then.
  return platform::FileLock::try_take(*dir / "instance.lock");
}

}  // namespace kx
