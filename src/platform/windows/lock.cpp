/*
 * Takes an exclusive lock on a file without waiting, and ties it to an object's lifetime. try_take
 * opens or creates the file, locks it and passes the open handle to the object it returns, whose
 * destructor closes the handle and so ends the lock. Callers must tell three results apart: an
 * object, a null pointer when the lock is held elsewhere, and an error.
 */
#include "platform/lock.h"

#include <windows.h>

#include "platform/fs.h"

namespace kx::platform {

struct FileLock::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLock::~FileLock() {
  if (impl_ && impl_->file != INVALID_HANDLE_VALUE) CloseHandle(impl_->file);
}

Result<std::unique_ptr<FileLock>> FileLock::try_take(const std::filesystem::path& p) {
  // Not inheritable (no security attributes): children never hold it.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(fs::os_error(static_cast<int>(GetLastError())));
  // Zeroed, so the locked range starts at offset 0; its one byte may lie past the end of an empty
  // file.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Read before CloseHandle, which may replace the thread's last error.
    DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_SHARING_VIOLATION) return std::unique_ptr<FileLock>();
    return Err(fs::os_error(static_cast<int>(e)));
  }
  auto impl = std::make_unique<Impl>();
  impl->file = h;
  return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
}

}  // namespace kx::platform
