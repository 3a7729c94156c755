#pragma once
// The files of one download job. While a job runs or waits paused, every name it writes carries its
// tag ("<title>.<tag>.<ext>", a playlist's folder "<title>.<tag>"), so no other download can take one
// of them for its own, and a cancel knows exactly what to delete. A finished run drops the tag.
#include <filesystem>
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
// Whether the tag names a folder of `folder` (a playlist's own).
bool tags_a_folder(const std::filesystem::path& folder, std::string_view tag);
// Deletes what carries the tag in `folder`: the files, and a tagged folder's files with the folder
// itself once it is empty. Failures are ignored.
void remove_tagged(const std::filesystem::path& folder, std::string_view tag);
// Gives the run's files in `folder` their final names: the tag dropped, or " (N)" in its place when a
// name of the set is held by a file or listed in `held`. Leftovers of the run (partial files) are
// deleted first, and a tagged folder left empty by that goes too. Returns what was renamed.
Renames untag(const std::filesystem::path& folder, std::string_view tag, const std::vector<std::string>& held);
// `path` after the renames (a file renamed itself, or one inside a renamed folder).
std::string renamed_path(const std::string& path, const Renames& renames);

}  // namespace kx::resumable
