#include "downloader/already_done.h"

#include <memory>
#include <vector>

#include "app/logger.h"
#include "app/runtime.h"
#include "downloader/download_slot.h"
#include "downloader/download_task.h"
#include "downloader/run_end.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "resumable/job_lock.h"
#include "resumable/resumable.h"

namespace kx::downloader {
namespace {

// What a run would have seen at its end: the finished file, or the playlist's folder with the files
// in it, listed through the folder opened once.
RunSeen seen_finished(const std::string& job_id, const std::filesystem::path& finished) {
  RunSeen seen;
  seen.job_id = job_id;
  seen.status = "done";
  seen.exited_cleanly = true;
  seen.folder = finished.parent_path();
  std::error_code ec;
  auto dir = platform::Dir::open(seen.folder, ec);
  if (!dir) return seen;
  seen.listing.present = true;
  const auto name = fs::path_text(finished.filename());
  platform::DirEntry entry;
  if (!dir->look(name, entry, ec)) return seen;
  resumable::Listed listed{entry.name, entry.kind, entry.size, {}};
  if (entry.kind == platform::EntryKind::folder) {
    std::vector<platform::DirEntry> inside;
    if (auto sub = dir->open_sub(name, ec); sub && sub->list(inside, ec)) {
      for (auto& i : inside) {
        listed.inside.push_back({i.name, i.kind, i.size, {}});
        if (i.kind == platform::EntryKind::file) seen.final_paths.push_back(fs::path_text(finished / fs::path_from(i.name)));
      }
    }
  }
  seen.listing.entries.push_back(std::move(listed));
  seen.file_path = fs::path_text(finished);
  if (seen.final_paths.empty()) seen.final_paths.push_back(*seen.file_path);
  return seen;
}

}  // namespace

void spawn_already_done(const AppHandle& app, const std::string& job_id, const std::filesystem::path& finished) {
  // Frees the slot when a runtime that shuts down drops the task before it ran.
  auto slot_guard = std::make_shared<DownloadSlotGuard>(app, job_id);
  app.runtime().spawn([app, job_id, finished, slot_guard] {
    log::info(log::kDownloader, "Задание {} уже скачано: {} — не качаю заново", job_id, fs::path_text(finished));
    {
      resumable::JobLock lock(app, job_id);
      if (!lock.busy()) resumable::remove(app, job_id);
    }
    auto seen = seen_finished(job_id, finished);
    auto p = final_event(seen, RunEnd::Done, "done", {});
    clear_active_download(app, job_id);
    slot_guard->disarm();
    emit_download_progress(app, p);
  });
}

}  // namespace kx::downloader
