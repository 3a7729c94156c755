#pragma once
// The end of a run as one plan: from what the run saw (the job's names in its folder, the request,
// how yt-dlp ended and what it printed) to the status, the files to delete and rename, whether the
// job stays, and the final `download-progress` event. Decided from names alone; the task carries the
// plan out. A whole download is never lost to a later step, "done" means the file that was asked
// for is whole, and a failed run is continued by the same link again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "downloader/progress.h"
#include "resumable/owned_files.h"

namespace kx::downloader {

enum class Ending { Exited, Cancelled, Paused, NotStarted };

struct RunSeen {
  std::string job_id;
  Ending ending = Ending::Exited;
  // The attempt's status: "done" or "error: ..." as the output and the exit left it; for a run that
  // could not start, its error.
  std::string status;
  bool exited_cleanly = false;  // yt-dlp exited with 0 and no error line
  // The request.
  bool audio_only = false;
  std::string tag;
  std::filesystem::path folder;
  resumable::FolderListing listing;  // the folder as the run left it
  // What yt-dlp printed.
  std::vector<std::string> final_paths;
  std::optional<std::string> file_path;
  std::optional<std::string> current_destination;    // the stream under way
  std::optional<std::string> unfinished_entry;       // a file of the entry under way
  std::optional<std::pair<std::uint32_t, std::uint32_t>> playlist;  // N of M
  DownloadProgress last_progress;
  std::string last_total;
};

enum class RunEnd {
  // The file asked for is whole: "done", whatever a later step (cover, metadata, subtitles) said. The
  // files take their final names, what is left of the steps goes, and the job is forgotten.
  Done,
  // Not whole, and the run left files to continue: they and the job stay, so the same link again
  // continues them. Only a conversion's half-written result goes.
  Continue,
  // Not whole and nothing is left to continue: the whole files (a playlist's finished entries) take
  // their final names, the leftovers go, and the job is forgotten.
  Failed,
  // The unfinished files go, the finished ones take their final names, and the job is forgotten.
  Cancelled,
  // Everything stays as it is for «Продолжить».
  Paused,
  // The folder is away (renamed, unmounted): nothing can be looked at or touched there, and the job
  // stays until it is back.
  FolderAway,
};

struct RunPlan {
  RunEnd end = RunEnd::Failed;
  std::string status;
  resumable::FilesPlan files;
  bool keep_job = false;
  DownloadProgress event;            // with the planned renames
  std::vector<std::string> warnings; // for the log
};

RunPlan plan_run_end(const RunSeen& seen);

// The final payload of a run, for the status it ended with and the renames that were carried out.
DownloadProgress final_event(const RunSeen& seen, RunEnd end, const std::string& status,
                             const resumable::NameRenames& renames);
// The final payload of a download that ends without a run of its own (refused, an internal fault).
DownloadProgress error_event(const std::string& job_id, const std::string& status);

// Before a run continues a job's files: what no run can continue (a half-written MP3 beside its
// source, which yt-dlp would take for made).
resumable::FilesPlan plan_before_run(const resumable::FolderListing& listing, const std::string& tag,
                                     const std::filesystem::path& folder, bool audio_only);

// Whether a run's status is an error ("error: ...").
inline bool is_error_status(const std::string& status) { return status.rfind("error", 0) == 0; }

// The status when the file asked for is not whole and yt-dlp said nothing of why.
inline constexpr const char* kNotWhole =
    "Файл не получился целиком: объединение или преобразование не завершилось. Скачанное сохранено — "
    "та же ссылка продолжит его.";

}  // namespace kx::downloader
