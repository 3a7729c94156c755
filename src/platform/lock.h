#pragma once
// An exclusive lock on a file between processes: held while the object lives, released by the
// system when the holder dies, never inherited by children.
#include <filesystem>
#include <memory>

#include "common/result.h"

namespace kx::platform {

class FileLock {
 public:
  // Takes the lock without waiting, creating the file (readable by the user alone) when missing.
  // A null lock: another holder has it. The error text is the system's.
  static Result<std::unique_ptr<FileLock>> try_take(const std::filesystem::path& p);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  struct Impl;
#ifndef _WIN32
  // The lock's descriptor, for the platform layer alone (a child's tree may hold it too).
  int descriptor() const;
#endif

 private:
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::platform
