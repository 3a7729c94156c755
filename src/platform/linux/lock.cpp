#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace kx::platform {

struct FileLock::Impl {
  int fd = -1;
};

int FileLock::descriptor() const { return impl_->fd; }

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLock::~FileLock() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

Result<std::unique_ptr<FileLock>> FileLock::try_take(const std::filesystem::path& p) {
  // The holder removes the file when it lets go; a lock taken on a file already removed from the
  // path would be a second holder, so the open is tried again on the file now there.
  for (int tries = 0;; ++tries) {
    // A planted link is never followed; a FIFO never blocks the open.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return Err(fs::os_error(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return std::unique_ptr<FileLock>();
      return Err(fs::os_error(e));
    }
    struct stat held {}, named {};
    bool same = ::fstat(fd, &held) == 0 && ::lstat(p.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino;
    if (!same) {
      ::close(fd);
      if (tries < 100) continue;
      return std::unique_ptr<FileLock>();
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
  }
}

}  // namespace kx::platform
