#pragma once
// One run of a job at a time, across every running copy of the application: a run holds its job's
// lock from start to end, so that its partial files are never written by two yt-dlp at once, and
// whoever would forget, replace or clean up the job asks for the lock first and leaves a job that
// runs alone. The lock lives in the data folder under a name made from the job id (any text); the
// system lets go of it when its holder dies.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/app_handle.h"
#include "platform/lock.h"

namespace kx::resumable {

class JobLock {
 public:
  // Held: taken here; Busy: a run holds it (in this copy of the application or another);
  // Unavailable: no lock can be had (the data folder is refused), and nothing can be known.
  enum class Outcome { Held, Busy, Unavailable };

  // Takes the job's lock; Unavailable is logged. A run about to start waits up to `ending_run` for
  // an earlier run that is still ending (its tree holds the lock until it is gone, also when the
  // application that started it died); whoever only asks whether the job runs does not wait.
  JobLock(const AppHandle& app, std::string_view job_id, std::chrono::milliseconds ending_run = {});
  // No lock file is left behind.
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

  Outcome outcome() const { return outcome_; }
  bool busy() const { return outcome_ == Outcome::Busy; }
  // The lock itself, for a process tree that keeps it while it lives; null unless Held.
  const platform::FileLock* file_lock() const { return lock_.get(); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<platform::FileLock> lock_;
  Outcome outcome_ = Outcome::Unavailable;
};

}  // namespace kx::resumable
