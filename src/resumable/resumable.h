#pragma once
// The store of started downloads that can be resumed: resumable.json in the data folder, a JSON
// array of jobs keyed by job id, read and written whole by every operation.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::resumable {

struct ResumableJob {
  std::string id;
  std::string url;
  std::string format_id;
  std::string output_dir;
  bool is_audio_only = false;
  bool download_playlist = false;
  std::string subtitles_langs;
  std::optional<std::string> title;
  std::optional<std::string> last_destination;
  std::vector<std::string> destinations;
  std::uint64_t created_at = 0;
  // The tag in the names of the job's files (owned_files.h); empty for a job stored before tags.
  std::string file_tag;
  // When a list first found the job's folder away (Unix seconds); none while it is there.
  std::optional<std::uint64_t> folder_away_since;
  bool operator==(const ResumableJob&) const = default;
};

// How long a job whose folder is away is kept for the folder to come back (a drive not plugged in,
// a share not mounted): 30 days from the first list that found it away.
constexpr std::uint64_t kFolderAwayLimit = 30ull * 24 * 60 * 60;

// Notes in each job whether its folder is away, from `now` on for a job first found so, and drops
// the jobs whose folder has been away for kFolderAwayLimit or longer. Files are not touched.
// Returns whether the list changed.
bool sweep_away_folders(std::vector<ResumableJob>& jobs, std::uint64_t now,
                        const std::function<bool(const ResumableJob&)>& folder_present);

// The object with the eleven keys in field order, absent optionals as null, then "file_tag" when the
// job has one and "folder_away_since" when it is set.
json::Json to_json(const ResumableJob& job);
// The file's text: a JSON array of jobs, or the reader's error text. A job whose file tag is not
// the application's own form is left out, with a warning.
Result<std::vector<ResumableJob>> parse(std::string_view text);
// The file's exact bytes: pretty JSON with two blanks per level, no final line feed.
std::string serialize(const std::vector<ResumableJob>& jobs);

Result<std::filesystem::path> resumable_path(const AppHandle& app);
// Never fails: a missing or unreadable file is an empty list, a damaged one too (with a warning).
// Jobs stored before file tags get one here, once, with their files (see tag_stored_files).
// Waits for a change that is being written. After a failed save, the list that save was given.
std::vector<ResumableJob> load(const AppHandle& app);
// Writes resumable.json.tmp and renames it over resumable.json. When that fails, the list is kept in
// memory for load until a save succeeds.
Result<void> save(const AppHandle& app, const std::vector<ResumableJob>& jobs);
std::optional<ResumableJob> find_job(const AppHandle& app, std::string_view id);
// Adds the paths to the job's destinations (the last one becomes its last destination), in one write.
void record_destinations(const AppHandle& app, std::string_view id, const std::vector<std::string>& paths);
void remove(const AppHandle& app, std::string_view id);
// Removes the job of a download that has ended. `announce` runs once the job is out of the list and
// before the file is written (durably, which on ext4 waits for the just-written download to reach
// the disk), so the final event does not wait for it; readers of the store wait for the write and
// never see the ended job. After a crash in between, the job may come back: its files stay whole.
void remove_ended(const AppHandle& app, std::string_view id, const std::function<void()>& announce);
// Deletes what the job's runs left unfinished (its tagged partial, temporary and cover files), and
// its whole files take their final names; failures are ignored.
void cleanup_partials(const AppHandle& app, std::string_view id);
// On a new download: takes over the stored jobs of the same url and folder (a resume, or the same
// link again after a failed or paused run), keeping the file tag and destinations so that yt-dlp
// continues their files; one that runs (in another copy of the application) keeps its record and its
// files. Otherwise the job gets a new tag that no job and no file in its folder holds. Appends the
// job in place of the ones taken over and saves (a failed save is logged and ignored). Returns the
// job as stored.
ResumableJob upsert(const AppHandle& app, const ResumableJob& job);
// Where the job's files show that a run of it finished although the job is still stored (its end
// could not be written): the file, or the playlist's folder, it left (finished_job.h).
std::optional<std::filesystem::path> finished_file(const ResumableJob& job);
// Commands. A job that runs (its lock is held, see job_lock.h) is neither listed nor cleared, and a
// job whose folder is away is kept but not listed until the folder is back.
json::Json list_resumable(const AppHandle& app);
// The same at `now` (Unix seconds).
json::Json list_resumable(const AppHandle& app, std::uint64_t now);
void clear_resumable(const AppHandle& app, const std::string& id);

}  // namespace kx::resumable
