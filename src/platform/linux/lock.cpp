#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace kx::platform {

struct FileLock::Impl {
  int fd = -1;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLock::~FileLock() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

Result<std::unique_ptr<FileLock>> FileLock::try_take(const std::filesystem::path& p) {
  // A planted link is never followed; a FIFO never blocks the open.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Err(fs::os_error(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return Err(fs::os_error(e));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
}

}  // namespace kx::platform
