#pragma once
// The files of one download job. While a job runs or waits paused, every name it writes carries its
// tag ("<title>.<tag>.<ext>", a playlist's folder "<title>.<tag>"), so no other download can take one
// of them for its own, and a cancel knows exactly what to delete. A run that fails keeps the tag on
// what is left for the same link to continue; when the job ends, its whole files drop the tag.
//
// What becomes of them is decided from names alone (plan_files, no file is looked at), and carried
// out by JobFolder relative to the folder it opened once: no path is resolved again after a check,
// no link is followed, so nothing outside the folder is touched whoever else writes in it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dir.h"

namespace kx::resumable {

using Renames = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
// Old and new name of an entry of the job's folder.
using NameRenames = std::vector<std::pair<std::string, std::string>>;

// "kx-" and eight lowercase hexadecimal digits.
bool is_file_tag(std::string_view tag);
// A fresh random tag.
std::string new_file_tag();
// Whether an entry of `folder` carries the tag in its name.
bool tag_in_folder(const std::filesystem::path& folder, std::string_view tag);
// A name that carries the tag as a whole part (".<tag>" followed by "." or the end): the name
// before ".<tag>" and the rest after the tag ("" or ".mp4"); none when it carries no such tag.
std::optional<std::pair<std::string, std::string>> split_at_tag(std::string_view name, std::string_view tag);

// What a run knew of the job's files when it let go of them (paths as yt-dlp printed them).
struct RunFiles {
  // Files that reached their final place (yt-dlp printed them after its last step). Only those of
  // the kind that was asked for count as finished: an MP3 for an audio download.
  std::vector<std::string> finished;
  // A file of the entry the run was on when it stopped short: that entry's files are unfinished,
  // unless one of them is among `finished`. None when no entry was under way.
  std::optional<std::string> unfinished_entry;
  // The link holds one video: when it did not reach its place, every file of the job is unfinished.
  bool one_video = false;
  // No run says what is finished (a stored job let go of): of one video, every file but its final
  // one is unfinished.
  bool stored = false;
  // The download asked for an MP3: a file finished in another format is its source, and an MP3
  // beside its source is a conversion that did not end.
  bool audio_only = false;
};

// The job's folder as one listing saw it: every entry, and the entries of each folder of the job's.
struct Listed {
  std::string name;
  platform::EntryKind kind = platform::EntryKind::other;
  std::uint64_t size = 0;
  std::vector<Listed> inside;  // for a folder carrying the tag
};
struct FolderListing {
  bool present = false;
  std::vector<Listed> entries;
};

// What is to be done with the job's files, as names in its folder.
struct FilesPlan {
  std::vector<std::string> deletions;        // "name", or "folder/name" inside a folder of the job's
  std::vector<std::string> emptied_folders;  // the job's folders, removed when nothing is left in them
  NameRenames renames;                       // whole files and folders taking their final names
  std::vector<std::string> links;            // links standing at a name of the job's: left alone
  bool unfinished_left = false;              // files a new run of the job continues
  std::vector<std::string> finished;         // the finished files found in place (names)
  std::size_t other_kind = 0;                // files of the job's printed in place, not of the kind asked for
};

// A path that yt-dlp printed as a name in `folder` ("name" or "sub/name"); none when it is not there.
std::optional<std::string> name_in_folder(const std::filesystem::path& folder, const std::string& path);

// The plan, from names alone. `let_go`: the job ends, so what is unfinished goes and the rest takes
// its final names (the tag dropped, or " (N)" in its place when a name of the set is held by an
// entry of the folder or listed in `taken`). Otherwise only what no run can continue goes: an MP3
// half-written beside its source.
FilesPlan plan_files(const FolderListing& listing, std::string_view tag, const std::filesystem::path& folder,
                     const RunFiles& run, bool let_go, const std::vector<std::string>& taken = {});

// What a stored job's files tell when no run is under way to say it: for one video, the one
// whole-looking name with a single extension is its final file (a merge's streams and subtitles carry
// a second one); a playlist's entries under their own names may be finished, so only its partial,
// temporary and cover files count.
RunFiles stored_run_files(const FolderListing& listing, std::string_view tag, const std::filesystem::path& folder,
                          bool one_video, bool audio_only);

// The job's folder and its tagged folders, each opened once; listed, and changed only through them.
class JobFolder {
 public:
  JobFolder(const std::filesystem::path& folder, std::string_view tag);
  const FolderListing& listing() const { return listing_; }
  // Deletes and renames as planned. A final name that another program took meanwhile moves the
  // whole set on to the next free number. Returns the renames done.
  NameRenames apply(const FilesPlan& plan);

 private:
  std::filesystem::path folder_;
  std::string tag_;
  std::unique_ptr<platform::Dir> dir_;
  std::map<std::string, std::unique_ptr<platform::Dir>> subs_;
  FolderListing listing_;
};

// Gives the files of a job stored before tags the tagged names the application writes now, so
// that the same link continues them and a cancel knows them: each destination in the job's folder
// (or in a playlist's folder directly inside it, which then carries the tag) and the partial files
// around it. Destinations elsewhere and links are left alone. Returns the destinations' new paths.
std::map<std::string, std::string> tag_stored_files(const std::filesystem::path& folder, std::string_view tag,
                                                    const std::vector<std::string>& destinations);

// `path` after the renames (a file renamed itself, or one inside a renamed folder).
std::string renamed_path(const std::string& path, const Renames& renames);
// The renames of names in `folder` as paths.
Renames as_paths(const std::filesystem::path& folder, const NameRenames& renames);

}  // namespace kx::resumable
