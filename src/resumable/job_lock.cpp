/*
 * Keeps one lock file per job or run in a shared folder, so that two holders of the same name
 * exclude each other. Every way of making a lock ends in the by-name constructor, which tries the
 * file lock and records the result in outcome_. names lists the lock files present, held or not,
 * and if_free then tells which of them can be taken.
 */
#include "resumable/job_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "app/logger.h"
#include "platform/fs.h"

namespace kx::resumable {
namespace {

constexpr std::string_view kLocks = "locks";
constexpr std::string_view kSuffix = ".lock";

// Hashing gives any id a fixed-length name of "job-" and 16 hex digits, fit for a file name and
// accepted by is_name. The same id must always give the same name, or two runs of a job would not
// meet at one lock.
std::string job_lock_name(std::string_view job_id) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : job_id) hash = (hash ^ c) * 1099511628211ull;
  return fmt::format("job-{:016x}", hash);
}

}  // namespace

JobLock::JobLock(const AppHandle& app, std::string_view job_id, std::chrono::milliseconds ending_run)
    : JobLock(app, ByName{}, job_lock_name(job_id), ending_run) {}

JobLock::JobLock(const AppHandle& app, ByName, std::string name, std::chrono::milliseconds ending_run)
    : name_(std::move(name)) {
  auto dir = app.own_data_dir(kLocks);
  if (!dir) {
    log::warn(log::kDownloader, "Блокировка задания недоступна: {}", dir.error());
    return;
  }
  path_ = *dir / (name_ + std::string(kSuffix));
  auto taken = platform::FileLock::try_take(path_);
  // Retries only while the lock is busy; an error ends the loop at once. A zero ending_run means
  // the single attempt above, while 100 ms allows about five more.
  for (auto until = std::chrono::steady_clock::now() + ending_run;
       taken && !*taken && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    taken = platform::FileLock::try_take(path_);
  }
  if (!taken) {
    log::warn(log::kDownloader, "Блокировка задания недоступна: {}", taken.error());
  } else if (!*taken) {
    outcome_ = Outcome::Busy;
  } else {
    lock_ = std::move(*taken);
    outcome_ = Outcome::Held;
  }
}

// The result is never null, even if the lock could not be taken; outcome() tells.
std::unique_ptr<JobLock> JobLock::for_one_run(const AppHandle& app) {
  auto name = fs::unique_name("run-", "");
  return std::unique_ptr<JobLock>(new JobLock(app, ByName{}, std::move(name), {}));
}

// Allowing only hex digits and dashes after the prefix keeps separators and dots out, so a name
// cannot lead outside the locks folder. "job-00ff" passes; "job-" and "job-x" do not.
bool JobLock::is_name(std::string_view name) {
  auto rest = name.starts_with("job-") ? name.substr(4) : name.starts_with("run-") ? name.substr(4) : std::string_view();
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

// Null covers a malformed name, a busy lock and a failure alike. A returned object holds the lock
// until it is destroyed.
std::unique_ptr<JobLock> JobLock::if_free(const AppHandle& app, std::string_view name) {
  if (!is_name(name)) return nullptr;
  std::unique_ptr<JobLock> lock(new JobLock(app, ByName{}, std::string(name), {}));
  if (lock->outcome() != Outcome::Held) return nullptr;
  return lock;
}

std::vector<std::string> JobLock::names(const AppHandle& app) {
  std::vector<std::string> out;
  auto dir = app.own_data_dir(kLocks);
  if (!dir) return out;
  // A listing error ends the loop quietly, so the result may be partial or empty.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(*dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto file = fs::path_text(it->path().filename());
    if (!file.ends_with(kSuffix)) continue;
    file.resize(file.size() - kSuffix.size());
    if (is_name(file)) out.push_back(std::move(file));
  }
  return out;
}

JobLock::~JobLock() {
  if (!lock_) return;
  // Removed while still held: whoever opened the file meanwhile finds it gone once it gets the lock,
  // and opens the one now at the name.
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace kx::resumable
