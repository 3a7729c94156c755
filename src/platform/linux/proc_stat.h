#pragma once
// What /proc/<pid>/stat says of a process: its state, its parent and its process group. Plain system
// calls only (no iostreams), so that the reaper, a small static program, reads it the same way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace kx::platform::proc {

struct Stat {
  pid_t pid;
  char state;  // 'Z' for a zombie
  pid_t ppid;
  pid_t pgrp;
};

inline std::optional<Stat> read_stat(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];  // the fields read here stand well within it
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp ...": the fields stand after the last ')', as comm may hold anything.
  const char* close = std::strrchr(buf, ')');
  if (!close || close[1] != ' ' || close[2] == '\0') return std::nullopt;
  char* end = nullptr;
  const char* at = close + 3;
  long ppid = std::strtol(at, &end, 10);
  if (end == at) return std::nullopt;
  at = end;
  long pgrp = std::strtol(at, &end, 10);
  if (end == at) return std::nullopt;
  return Stat{pid, close[2], static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)};
}

// Every process the system lists now.
inline std::vector<Stat> all_stats() {
  std::vector<Stat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    if (auto s = read_stat(static_cast<pid_t>(pid))) out.push_back(*s);
  }
  ::closedir(d);
  return out;
}

}  // namespace kx::platform::proc
