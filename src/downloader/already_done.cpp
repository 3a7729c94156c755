#include "downloader/already_done.h"

#include <memory>
#include <vector>

#include "app/logger.h"
#include "app/runtime.h"
#include "downloader/download_slot.h"
#include "downloader/download_task.h"
#include "platform/fs.h"
#include "resumable/job_lock.h"
#include "resumable/resumable.h"

namespace kx::downloader {

void spawn_already_done(const AppHandle& app, const std::string& job_id, const std::filesystem::path& finished) {
  // Frees the slot when a runtime that shuts down drops the task before it ran.
  auto slot_guard = std::make_shared<DownloadSlotGuard>(app, job_id);
  app.runtime().spawn([app, job_id, finished, slot_guard] {
    log::info(log::kDownloader, "Задание {} уже скачано: {} — не качаю заново", job_id, fs::path_text(finished));
    {
      resumable::JobLock lock(app, job_id);
      if (!lock.busy()) resumable::remove(app, job_id);
    }
    std::vector<std::string> files;
    std::error_code ec;
    if (std::filesystem::is_directory(finished, ec)) {
      for (std::filesystem::directory_iterator it(finished, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->path())) files.push_back(fs::path_text(it->path()));
    } else {
      files.push_back(fs::path_text(finished));
    }
    DownloadProgress p;
    p.job_id = job_id;
    p.percent = 100;
    p.status = "done";
    p.file_path = fs::path_text(finished);
    p.total = files_size_label(files, "");
    p.file_count = static_cast<std::uint32_t>(files.empty() ? 1 : files.size());
    clear_active_download(app, job_id);
    slot_guard->disarm();
    emit_download_progress(app, p);
  });
}

}  // namespace kx::downloader
