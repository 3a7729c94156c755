#pragma once
// The one download slot: claimed by download_video, given the child's pid by the task, emptied by
// whoever ends the job. Everything that touches the slot goes through here.
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/app_handle.h"
#include "common/result.h"

namespace kx::downloader {

inline constexpr const char* kBusy = "Уже идёт другая загрузка — дождитесь её завершения или отмените";

// Takes the empty slot for the job; kBusy when a download holds it.
Result<void> claim_download_slot(const AppHandle& app, std::string_view job_id);
// Records the running yt-dlp's pid for the job that holds the slot.
void set_download_pid(const AppHandle& app, std::string_view job_id, std::uint32_t pid);
// Gives the job's lock to the slot that the job holds; it is let go when the slot is emptied.
// False, the lock not taken, when the slot holds another job or none.
bool keep_job_lock_with_slot(const AppHandle& app, std::string_view job_id, std::shared_ptr<void> job_lock);
// Empties the download slot when it holds that job id (never fails).
void clear_active_download(const AppHandle& app, std::string_view job_id);

// Frees the slot at scope end unless disarmed (an abandoned claim, a task's last word).
class DownloadSlotGuard {
 public:
  DownloadSlotGuard(AppHandle app, std::string job_id) : app_(std::move(app)), job_id_(std::move(job_id)) {}
  DownloadSlotGuard(const DownloadSlotGuard&) = delete;
  DownloadSlotGuard& operator=(const DownloadSlotGuard&) = delete;
  ~DownloadSlotGuard() {
    if (!disarmed_) clear_active_download(app_, job_id_);
  }
  void disarm() { disarmed_ = true; }

 private:
  AppHandle app_;
  std::string job_id_;
  bool disarmed_ = false;
};

}  // namespace kx::downloader
