#include "resumable/job_lock.h"

#include <fmt/format.h>

#include <cstdint>

#include "app/logger.h"

namespace kx::resumable {

JobLock::JobLock(const AppHandle& app, std::string_view job_id) {
  auto dir = app.own_data_dir("locks");
  if (!dir) {
    log::warn(log::kDownloader, "Блокировка задания недоступна: {}", dir.error());
    return;
  }
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : job_id) hash = (hash ^ c) * 1099511628211ull;
  path_ = *dir / fmt::format("job-{:016x}.lock", hash);
  auto taken = platform::FileLock::try_take(path_);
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
