#pragma once
// The files of one download job. While a job runs or waits paused, every name it writes carries its
// tag ("<title>.<tag>.<ext>", a playlist's folder "<title>.<tag>"), so no other download can take one
// of them for its own, and a cancel knows exactly what to delete. A run that fails keeps the tag on
// what is left for the same link to continue; when the job ends, its whole files drop the tag.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::resumable {

using Renames = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// "kx-" and eight lowercase hexadecimal digits.
bool is_file_tag(std::string_view tag);
// A fresh random tag.
std::string new_file_tag();
// Whether an entry of `folder` carries the tag in its name.
bool tag_in_folder(const std::filesystem::path& folder, std::string_view tag);
// What a run knew of the job's files when it let go of them.
struct RunFiles {
  // Files that reached their final place (yt-dlp printed them after its last step).
  std::vector<std::string> finished;
  // A file of the entry the run was on when it stopped short: that entry's files are unfinished,
  // unless one of them is among `finished`. None when no entry was under way.
  std::optional<std::string> unfinished_entry;
  // The link holds one video and it did not reach its place: every file of the job is unfinished.
  bool only_entry_unfinished = false;
};
// What a stored job's files tell when no run is under way to say it. For one video every file is
// unfinished except its final file, where the files show it whole: the one whole-looking name with
// a single extension (a merge's streams and subtitles carry a second one; an audio extraction under
// way has its source beside its half-written result, and then neither counts). A playlist's entries
// under their own names may be finished, so only its partial, temporary and cover files count.
RunFiles stored_run_files(const std::filesystem::path& folder, std::string_view tag, bool one_video);
// Whether the job left files for a new run of it to continue: partial files, or files of the
// entry that was under way (a merge's finished streams).
bool has_unfinished(const std::filesystem::path& folder, std::string_view tag, const RunFiles& run);
// Lets go of the job's files in `folder`: what is unfinished goes (partial, temporary and cover
// files, and the files of the unfinished entry), a tagged folder left empty by that too, and the
// rest (whole media, subtitles) take their final names: the tag dropped, or " (N)" in its place
// when a name of the set is held by a file or listed in `held`. Returns what was renamed.
Renames settle(const std::filesystem::path& folder, std::string_view tag, const std::vector<std::string>& held,
               const RunFiles& run = {});
// `path` after the renames (a file renamed itself, or one inside a renamed folder).
std::string renamed_path(const std::string& path, const Renames& renames);

}  // namespace kx::resumable
