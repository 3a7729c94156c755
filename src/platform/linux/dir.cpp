#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace kx::platform {

struct Dir::Impl {
  int fd = -1;
};

namespace {

bool fail(std::error_code& ec, int e = errno) {
  ec.assign(e, std::system_category());
  return false;
}

// A name of this folder and nothing else: no separator, not "." or "..".
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

int open_folder_at(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Dir::Dir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Dir::~Dir() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

// The folder behind a descriptor just opened; null with `ec` set when the open failed.
std::unique_ptr<Dir> Dir::held(int fd, std::error_code& ec) {
  if (fd < 0) {
    fail(ec);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::unique_ptr<Dir>(new Dir(std::move(impl)));
}

std::unique_ptr<Dir> Dir::open(const std::filesystem::path& path, std::error_code& ec) {
  return held(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ec);
}

std::unique_ptr<Dir> Dir::open_sub(const std::string& name, std::error_code& ec) const {
  if (!plain_name(name)) {
    fail(ec, EINVAL);
    return nullptr;
  }
  return held(open_folder_at(impl_->fd, name.c_str()), ec);
}

bool Dir::list(std::vector<DirEntry>& out, std::error_code& ec) const {
  out.clear();
  // fdopendir takes the descriptor it is given: list through a copy, so this one stays open.
  int copy = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(ec);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return fail(ec, e);
  }
  ::rewinddir(d);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::move(name);
    struct stat st {};
    if (::fstatat(impl_->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.kind = kind_of(st.st_mode);
      if (entry.kind == EntryKind::file) entry.size = static_cast<std::uint64_t>(st.st_size);
    } else if (errno == ENOENT) {
      errno = 0;
      continue;  // gone since it was read
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(ec, e);
  return true;
}

bool Dir::look(const std::string& name, DirEntry& out, std::error_code& ec) const {
  if (!plain_name(name)) return fail(ec, EINVAL);
  struct stat st {};
  if (::fstatat(impl_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) fail(ec);
    return false;
  }
  out.name = name;
  out.kind = kind_of(st.st_mode);
  out.size = out.kind == EntryKind::file ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

bool Dir::remove_file(const std::string& name, std::error_code& ec) const {
  DirEntry entry;
  if (!look(name, entry, ec)) return ec ? false : fail(ec, ENOENT);
  // Should a link take the file's place after this look, unlinkat removes that link in this
  // folder: nothing it points to is touched.
  if (entry.kind != EntryKind::file) {
    ec = Refusal::not_regular;
    return false;
  }
  if (::unlinkat(impl_->fd, name.c_str(), 0) != 0) return fail(ec);
  return true;
}

bool Dir::remove_empty_folder(const std::string& name, std::error_code& ec) const {
  if (!plain_name(name)) return fail(ec, EINVAL);
  // AT_REMOVEDIR removes a folder only, and only an empty one; a link there fails with ENOTDIR.
  if (::unlinkat(impl_->fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(ec);
  return true;
}

bool Dir::make_folder(const std::string& name, std::error_code& ec) const {
  if (!plain_name(name)) return fail(ec, EINVAL);
  if (::mkdirat(impl_->fd, name.c_str(), 0777) != 0) return fail(ec);
  return true;
}

bool Dir::move_free(const std::string& from, const Dir& to, const std::string& to_name, bool& taken,
                    std::error_code& ec) const {
  taken = false;
  if (!plain_name(from) || !plain_name(to_name)) return fail(ec, EINVAL);
  const int src = impl_->fd, dst = to.impl_->fd;
  if (::renameat2(src, from.c_str(), dst, to_name.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  // File systems without the flag: a hard link refuses an existing name just the same (files
  // only); without hard links either, the name is looked at first.
  if (e == EINVAL || e == ENOSYS) {
    struct stat st {};
    bool file = ::fstatat(src, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
    if (file && ::linkat(src, from.c_str(), dst, to_name.c_str(), 0) == 0) {
      ::unlinkat(src, from.c_str(), 0);
      return true;
    }
    e = file ? errno : e;
    if (e != EEXIST) {
      if (::fstatat(dst, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) e = EEXIST;
      else if (::renameat(src, from.c_str(), dst, to_name.c_str()) == 0) return true;
      else e = errno;
    }
  }
  if (e == EEXIST) {
    taken = true;
    return false;
  }
  return fail(ec, e);
}

}  // namespace kx::platform
