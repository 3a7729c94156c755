#pragma once
#include <mutex>

namespace kx::updater {

// Serialises every install of the private yt-dlp copy (start-up task and manual update). Tasks
// are threads here, so a plain mutex held across the whole install does the job.
struct UpdateState {
  std::mutex lock;
};

}  // namespace kx::updater
