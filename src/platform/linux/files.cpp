#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace kx::platform {

std::string system_message(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(code, buf, sizeof buf);
  return msg;
}

std::string path_to_utf8(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

namespace {

// A new file for writing, readable by the user alone, as a descriptor; -1 with errno set on failure.
// unlink removes a link itself, never its target; O_EXCL then refuses anything that appears at the
// name in between instead of following it.
int create_new_private(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Whether the open file is a regular one (of this user's, with `own_only`); `ec` says why not.
bool accepted(int fd, bool own_only, std::error_code& ec) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) ec.assign(errno, std::system_category());
  else if (S_ISDIR(st.st_mode)) ec.assign(EISDIR, std::system_category());
  else if (!S_ISREG(st.st_mode)) ec = Refusal::not_regular;
  else if (own_only && st.st_uid != ::geteuid()) ec = Refusal::not_owned;
  else return true;
  return false;
}

// A stdio stream over an open descriptor (-1 and `ec` left as the open set it: nothing to do); the
// descriptor is closed when no stream can be made.
std::FILE* stream_of(int fd, const char* mode, std::error_code& ec) {
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    ec.assign(errno, std::system_category());
    ::close(fd);
  }
  return f;
}

// Opens a file with `flags` without waiting on what stands at the name: O_NONBLOCK keeps the open of
// a FIFO or a device from blocking, and the kind is looked at before anything is read or written. A
// file it creates is readable by the user alone. -1 with `ec` set on failure.
int open_regular(const std::filesystem::path& p, int flags, bool own_only, std::error_code& ec) {
  int fd = ::open(p.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return -1;
  }
  if (accepted(fd, own_only, ec)) return fd;
  ::close(fd);
  return -1;
}

// Reads from `max` bytes before the end of an open file to its end, and closes it.
bool read_tail_of(int fd, std::uint64_t max, std::string& out, bool& whole, std::error_code& ec) {
  auto fail = [&] {
    ec.assign(errno, std::system_category());
    ::close(fd);
    return false;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  auto size = static_cast<std::uint64_t>(st.st_size);
  whole = size <= max;
  if (!whole && ::lseek(fd, static_cast<off_t>(size - max), SEEK_SET) < 0) return fail();
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::FILE* open_own_append(const std::filesystem::path& p, std::error_code& ec) {
  return stream_of(open_regular(p, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, true, ec), "ab", ec);
}

bool owned_by_user(const std::filesystem::path& p, std::error_code& ec) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  if (st.st_uid == ::geteuid()) return true;
  ec = Refusal::not_owned;
  return false;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  // access() answers for the real user; the programs start with the effective one, as root too
  // (which may run a file only when some execute bit is set).
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

std::FILE* create_new_stdio(const std::filesystem::path& p, std::error_code& ec) {
  int fd = create_new_private(p);
  if (fd < 0) ec.assign(errno, std::system_category());
  return stream_of(fd, "wb", ec);
}

bool create_new_file(const std::filesystem::path& p, std::error_code& ec) {
  int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  ::close(fd);
  return true;
}

bool rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to, bool& taken,
                         std::error_code& ec) {
  taken = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  // File systems without the flag: a hard link refuses an existing name just the same (files only);
  // without hard links either, the name is looked at first.
  if (e == EINVAL || e == ENOSYS) {
    struct stat st {};
    bool file = ::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (file && ::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    e = file ? errno : e;
    if (e != EEXIST) {
      if (::lstat(to.c_str(), &st) == 0) e = EEXIST;
      else if (::rename(from.c_str(), to.c_str()) == 0) return true;
      else e = errno;
    }
  }
  if (e == EEXIST) {
    taken = true;
    return false;
  }
  ec.assign(e, std::system_category());
  return false;
}

bool is_not_found_code(int code) { return code == ENOENT || code == ENOTDIR; }

bool read_whole_file(const std::filesystem::path& p, std::string& out, std::error_code& ec) {
  bool whole = false;
  return read_file_tail(p, UINT64_MAX, out, whole, ec);
}

bool read_own_file(const std::filesystem::path& p, std::string& out, std::error_code& ec) {
  int fd = open_regular(p, O_RDONLY, true, ec);
  bool whole = false;
  return fd >= 0 && read_tail_of(fd, UINT64_MAX, out, whole, ec);
}

bool read_file_tail(const std::filesystem::path& p, std::uint64_t max, std::string& out, bool& whole,
                    std::error_code& ec) {
  int fd = open_regular(p, O_RDONLY, false, ec);
  return fd >= 0 && read_tail_of(fd, max, out, whole, ec);
}

bool write_whole_file(const std::filesystem::path& p, std::string_view bytes, std::error_code& ec) {
  int fd = create_new_private(p);
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::system_category());
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The bytes must be on the disk before a rename makes them the current record.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    ec.assign(errno, std::system_category());
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  return true;
}

bool make_private_dir(const std::filesystem::path& p, std::error_code& ec) {
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  ec.assign(errno, std::system_category());
  return false;
}

bool restrict_to_owner(const std::filesystem::path& p, std::error_code& ec) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  // Only a real folder of this user: a link or someone else's folder is left as it is.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return true;
  if (::chmod(p.c_str(), st.st_mode & 0700) != 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  return true;
}

bool entry_size(const std::filesystem::path& p, std::uint64_t& size, std::error_code& ec) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    ec.assign(errno, std::system_category());
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace kx::platform
