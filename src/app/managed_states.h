#pragma once
// The three states the application handle owns and shares between commands and tasks. They live
// here, at the ground, so that the handle needs no subsystem; each subsystem uses its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/poison_mutex.h"

namespace kx::downloader {

// The download road: the two flags the task watches, the one download slot and the metadata
// fetches in flight.
struct ActiveDownload {
  std::string job_id;
  uint32_t pid = 0;
  // The job's lock across copies of the application: it goes with the slot, so that whoever hears
  // that the slot is free may run the job again at once.
  std::shared_ptr<void> job_lock;
};

struct DownloadState {
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> pause_flag = std::make_shared<std::atomic<bool>>(false);
  // The download slot: empty when no download runs.
  PoisonMutex<std::optional<ActiveDownload>> active_download;
  // The metadata fetches in flight with their yt-dlps, so that a cancel or a newer fetch ends them
  // and a call can tell whether the application ended its yt-dlp. A poisoned lock refuses fetches
  // and cancels with "fetch_pid lock poisoned: ...", the text the page knows.
  struct FetchCall {
    uint64_t number = 0;
    std::optional<uint32_t> pid;
    // By cancel_fetch_info or by a newer fetch; written under the lock, also read without it while
    // the answer is read.
    std::atomic<bool> ended{false};
  };
  struct FetchCalls {
    uint64_t last_number = 0;  // handed out in dispatch order
    uint64_t ended_through = 0;  // every call numbered up to this one is ended
    std::vector<std::shared_ptr<FetchCall>> running;
  };
  PoisonMutex<FetchCalls> fetch_calls;
};

}  // namespace kx::downloader

namespace kx::updater {

// Serialises every install of the private yt-dlp copy (start-up task and manual update). Tasks
// are threads here, so a plain mutex held across the whole install does the job.
struct UpdateState {
  std::mutex lock;
};

}  // namespace kx::updater

namespace kx::app_updater {

// Serialises application-update checks and installs.
struct AppUpdateState {
  std::mutex lock;
};

}  // namespace kx::app_updater
