#pragma once
// Shared state of the download road: the two flags the task watches, the one download slot and
// the process id of the running metadata fetch.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kx::downloader {

struct ActiveDownload {
  std::string job_id;
  uint32_t pid = 0;
};

struct DownloadState {
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> pause_flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex active_download_mutex;
  std::optional<ActiveDownload> active_download;
  std::mutex fetch_pid_mutex;
  std::optional<uint32_t> fetch_pid;
};

}  // namespace kx::downloader
