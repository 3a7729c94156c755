#include "downloader/download_slot.h"

#include <string>

#include "app/logger.h"
#include "app/managed_states.h"

namespace kx::downloader {

Result<void> claim_download_slot(const AppHandle& app, std::string_view job_id) {
  auto g = app.download_state().active_download.lock();
  if (g.poisoned()) return Err(kPoisonedLock);
  if (g->has_value()) {
    log::warn(log::kDownloader, "Попытка запустить download_video, пока активна другая загрузка");
    return Err(kBusy);
  }
  *g = ActiveDownload{std::string(job_id), 0};
  return {};
}

void set_download_pid(const AppHandle& app, std::string_view job_id, std::uint32_t pid) {
  auto g = app.download_state().active_download.lock();
  if (g.poisoned()) return;
  if (*g && (*g)->job_id == job_id) (*g)->pid = pid;
  else *g = ActiveDownload{std::string(job_id), pid, nullptr};
}

bool keep_job_lock_with_slot(const AppHandle& app, std::string_view job_id, std::shared_ptr<void> job_lock) {
  auto g = app.download_state().active_download.lock();
  if (g.poisoned() || !*g || (*g)->job_id != job_id) return false;
  (*g)->job_lock = std::move(job_lock);
  return true;
}

void clear_active_download(const AppHandle& app, std::string_view job_id) {
  auto g = app.download_state().active_download.lock();
  if (g.poisoned()) return;
  // The job's lock goes under the slot's own lock: no new claim comes between.
  if (*g && (*g)->job_id == job_id) g->reset();
}

}  // namespace kx::downloader
