#include "downloader/run_end.h"

#include <algorithm>
#include <limits>

#include "common/text.h"
#include "platform/fs.h"

namespace kx::downloader {
namespace {

// The size the listing saw of a name of the folder ("name" or "sub/name"), for a regular file.
std::optional<std::uint64_t> listed_size(const resumable::FolderListing& listing, const std::string& name) {
  auto slash = name.find('/');
  for (auto& e : listing.entries) {
    if (slash == std::string::npos) {
      if (e.name == name) return e.kind == platform::EntryKind::file ? std::optional(e.size) : std::nullopt;
    } else if (e.name == name.substr(0, slash)) {
      for (auto& i : e.inside)
        if (i.name == name.substr(slash + 1) && i.kind == platform::EntryKind::file) return i.size;
    }
  }
  return std::nullopt;
}

resumable::RunFiles run_files(const RunSeen& seen) {
  resumable::RunFiles run;
  run.finished = seen.final_paths;
  run.unfinished_entry = seen.unfinished_entry;
  run.one_video = !seen.playlist || seen.playlist->second <= 1;
  run.audio_only = seen.audio_only;
  return run;
}

}  // namespace

DownloadProgress error_event(const std::string& job_id, const std::string& status) {
  RunSeen seen;
  seen.job_id = job_id;
  seen.last_progress.percent = 0;
  return final_event(seen, RunEnd::Failed, status, {});
}

DownloadProgress final_event(const RunSeen& seen, RunEnd end, const std::string& status,
                             const resumable::NameRenames& renames) {
  auto moved = resumable::as_paths(seen.folder, renames);
  auto renamed = [&](const std::optional<std::string>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return resumable::renamed_path(*p, moved);
  };
  DownloadProgress p;
  if (end == RunEnd::Cancelled || end == RunEnd::Paused) {
    // A copy of the last progress.
    p = seen.last_progress;
    p.job_id = seen.job_id;
    p.status = status;
    p.file_path = end == RunEnd::Paused ? seen.current_destination : std::nullopt;
    if (end == RunEnd::Paused) {
      p.playlist_index.reset();
      p.playlist_total.reset();
      if (seen.playlist) {
        p.playlist_index = seen.playlist->first;
        p.playlist_total = seen.playlist->second;
      }
    }
    return p;
  }
  p.job_id = seen.job_id;
  if (status == "done") {
    p.percent = 100;
    // The sizes of the finished files as the listing saw them; of the file named last when none was
    // printed in its place.
    std::uint64_t sum = 0;
    bool counted = false;
    auto add = [&](const std::string& path) {
      auto name = resumable::name_in_folder(seen.folder, path);
      auto size = name ? listed_size(seen.listing, *name) : std::nullopt;
      if (!size) return;
      sum = *size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                     : sum + *size;
      counted = true;
    };
    if (!seen.final_paths.empty()) {
      for (auto& f : seen.final_paths) add(f);
    } else if (seen.file_path) {
      add(*seen.file_path);
    }
    p.total = counted ? text::format_bytes(sum) : seen.last_total;
    auto count = static_cast<std::uint32_t>(seen.final_paths.size());
    p.file_count = count > 0 ? count : (seen.file_path ? 1u : 0u);
  } else {
    p.percent = seen.last_progress.percent;
    p.total = seen.last_total;
  }
  p.downloaded = seen.last_progress.downloaded;
  p.status = status;
  p.file_path = renamed(seen.file_path);
  if (seen.playlist) {
    p.playlist_index = seen.playlist->first;
    p.playlist_total = seen.playlist->second;
  }
  return p;
}

resumable::FilesPlan plan_before_run(const resumable::FolderListing& listing, const std::string& tag,
                                     const std::filesystem::path& folder, bool audio_only) {
  resumable::RunFiles run;
  run.audio_only = audio_only;
  return resumable::plan_files(listing, tag, folder, run, false);
}

RunPlan plan_run_end(const RunSeen& seen) {
  RunPlan plan;
  auto finish = [&](RunEnd end, std::string status, bool keep) {
    plan.end = end;
    plan.status = std::move(status);
    plan.keep_job = keep;
    // A cancel is told as one, whatever became of the files.
    plan.event = final_event(seen, seen.ending == Ending::Cancelled ? RunEnd::Cancelled : end, plan.status,
                             plan.files.renames);
    return plan;
  };
  if (seen.ending == Ending::Paused) return finish(RunEnd::Paused, "paused", true);
  if (!seen.listing.present) {
    // Nothing there can be judged or touched: the job waits for its folder, as a paused one does.
    plan.warnings.push_back("Папки загрузки нет на месте — задание ждёт её: " + fs::path_text(seen.folder));
    // A cancel forgets the job as it always does; its files, out of reach now, are left as they are.
    if (seen.ending == Ending::Cancelled) return finish(RunEnd::FolderAway, "cancelled", false);
    auto status = is_error_status(seen.status) ? seen.status
                                               : "error: Папка для сохранения не существует или недоступна: " +
                                                     fs::path_text(seen.folder);
    return finish(RunEnd::FolderAway, status, true);
  }
  const auto run = run_files(seen);
  if (seen.ending == Ending::Cancelled) {
    plan.files = resumable::plan_files(seen.listing, seen.tag, seen.folder, run, true);
    return finish(RunEnd::Cancelled, "cancelled", false);
  }
  // What the run left, judged without letting go of anything yet.
  auto kept = resumable::plan_files(seen.listing, seen.tag, seen.folder, run, false);
  const std::uint32_t entries = seen.playlist ? seen.playlist->second : 1;
  const auto finished = static_cast<std::uint32_t>(kept.finished.size());
  // yt-dlp reports a failed cover, metadata or subtitle step as an error and still puts the file in
  // its place: every video of the link there, of the kind asked for, and nothing half-written beside
  // them, is a whole download. A file of the job's printed in its place but not of the kind asked
  // for is the source of an MP3 that was not made.
  const bool whole = !kept.unfinished_left && kept.other_kind == 0 &&
                     ((finished > 0 && finished >= entries) || seen.exited_cleanly);
  if (whole) {
    if (seen.status != "done")
      plan.warnings.push_back("Файл скачан целиком, но не всё удалось добавить в него: " + seen.status);
    // Nothing of it is unfinished: only what is left of the steps goes.
    auto done = run;
    done.unfinished_entry.reset();
    done.one_video = false;
    plan.files = resumable::plan_files(seen.listing, seen.tag, seen.folder, done, true);
    return finish(RunEnd::Done, "done", false);
  }
  const std::string status = is_error_status(seen.status) ? seen.status : std::string("error: ") + kNotWhole;
  if (kept.unfinished_left) {
    plan.files = std::move(kept);
    return finish(RunEnd::Continue, status, true);
  }
  plan.files = resumable::plan_files(seen.listing, seen.tag, seen.folder, run, true);
  return finish(RunEnd::Failed, status, false);
}

}  // namespace kx::downloader
