#pragma once
// One run of a job at a time, across every running copy of the application: a run holds its job's
// lock from start to end, so that its partial files are never written by two yt-dlp at once, and
// whoever would forget, replace or clean up the job asks for the lock first and leaves a job that
// runs alone. The lock lives in the data folder under a name made from the job id (any text); the
// system lets go of it when its holder dies. The tree of a run (its reaper) holds the lock too, until
// nothing of the tree is left. The same lock, under a name of its own, tells a live run that belongs
// to no job (a metadata fetch) from a dead one: a run's private files are named after its lock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // The lock of a run that belongs to no job, under a name no other run has.
  static std::unique_ptr<JobLock> for_one_run(const AppHandle& app);
  // The lock of the run named `name` (as name() gives it) when it is free; null when it is held, or
  // the name is no run's. Let go at once, it removes the lock file that its run left.
  static std::unique_ptr<JobLock> if_free(const AppHandle& app, std::string_view name);
  // The names of the run locks in the data folder.
  static std::vector<std::string> names(const AppHandle& app);
  // Whether the text is a run lock's name.
  static bool is_name(std::string_view name);
  // No lock file is left behind.
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;

  Outcome outcome() const { return outcome_; }
  bool busy() const { return outcome_ == Outcome::Busy; }
  // The lock itself, for a process tree that keeps it while it lives; null unless Held.
  const platform::FileLock* file_lock() const { return lock_.get(); }
  // The lock file's name without ".lock" ("job-" and 16 hexadecimal digits for a job).
  const std::string& name() const { return name_; }

 private:
  struct ByName {};
  JobLock(const AppHandle& app, ByName, std::string name, std::chrono::milliseconds ending_run);

  std::string name_;
  std::filesystem::path path_;
  std::unique_ptr<platform::FileLock> lock_;
  Outcome outcome_ = Outcome::Unavailable;
};

}  // namespace kx::resumable
