#pragma once
// One copy of the application per data folder. A second copy would list, resume, forget and replace
// the jobs the first one runs, and write the same settings and logs; it is refused at its start.
#include <memory>

#include "app/app_handle.h"
#include "common/result.h"
#include "platform/lock.h"

namespace kx {

// What a second copy says before it ends.
inline constexpr const char* kAlreadyRunning =
    "Приложение уже открыто в другом окне. Второе окно не откроется, чтобы две копии не мешали "
    "загрузкам друг друга: перейдите в уже открытое окно.";

// The lock of the data folder, held while it lives; null when another copy holds it. The error
// text when no lock can be had (the data folder is refused or cannot be made).
Result<std::unique_ptr<platform::FileLock>> take_instance_lock(const AppHandle& app);

}  // namespace kx
