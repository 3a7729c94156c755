#pragma once
// A stored job whose run finished although the job could not be forgotten (its end could not be
// written to a read-only or full data folder): its files show it, and it is not downloaded again.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kx::resumable {

// What a stored job says of its files.
struct StoredNames {
  std::string output_dir;
  std::string file_tag;
  std::vector<std::string> recorded;  // its destinations
  std::optional<std::string> title;
  bool audio_only = false;
  bool playlist = false;
};

// Where the job's files show that a run of it finished: no entry of its folder carries its tag any
// more, and a whole file stands under a final name one of its files takes at the end (the tag
// dropped, or " (N)" in its place; a playlist's folder likewise). The names come from the files
// the job recorded, else from its title where yt-dlp keeps a title as it is. The newest such file
// (or playlist folder); none for a job without a tag, or when nothing shows it.
std::optional<std::filesystem::path> finished_file(const StoredNames& job);

}  // namespace kx::resumable
