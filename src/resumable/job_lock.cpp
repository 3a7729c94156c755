#include "resumable/job_lock.h"

#include <fmt/format.h>

#include <cstdint>
#include <thread>

#include "app/logger.h"

namespace kx::resumable {

JobLock::JobLock(const AppHandle& app, std::string_view job_id, std::chrono::milliseconds ending_run) {
  auto dir = app.own_data_dir("locks");
  if (!dir) {
    log::warn(log::kDownloader, "Блокировка задания недоступна: {}", dir.error());
    return;
  }
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : job_id) hash = (hash ^ c) * 1099511628211ull;
  path_ = *dir / fmt::format("job-{:016x}.lock", hash);
  auto taken = platform::FileLock::try_take(path_);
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

JobLock::~JobLock() {
  if (!lock_) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace kx::resumable
