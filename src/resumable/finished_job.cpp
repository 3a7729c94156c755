#include "resumable/finished_job.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "resumable/owned_files.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;

// A name one of the job's files takes at the end: `prefix`, maybe " (N)", then one of `endings`
// (a file), or nothing more (a playlist's folder).
struct FinalName {
  std::string prefix;
  std::vector<std::string> endings;
  bool folder = false;
};

stdfs::path comparable(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// What the finished file ends with: the MP3 of an audio download; the MP4 of a merge, or the file
// as it came when its name has no format part (".webm", not ".f248.webm").
std::vector<std::string> endings(const StoredNames& job, const std::string& rest) {
  if (job.audio_only) return {".mp3"};
  std::vector<std::string> out = {".mp4"};
  if (rest.size() > 1 && rest[0] == '.' && rest.find('.', 1) == std::string::npos && rest != ".mp4") out.push_back(rest);
  return out;
}

// A title yt-dlp uses unchanged as a file name: none of the characters it replaces, nothing it
// trims, and short enough not to be cut.
bool kept_as_is(const std::string& title) {
  if (title.empty() || title.size() > 140 || title.find("__") != std::string::npos) return false;
  if (title.front() == '-' || title.front() == '.' || title.front() == '_' || title.front() == ' ') return false;
  if (title.back() == '_' || title.back() == ' ' || title.back() == '.') return false;
  return std::none_of(title.begin(), title.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127 || std::string_view("\"*:<>?|/\\").find(c) != std::string_view::npos;
  });
}

std::vector<FinalName> final_names(const StoredNames& job, const stdfs::path& folder) {
  std::vector<FinalName> out;
  auto base = comparable(folder);
  for (const auto& r : job.recorded) {
    auto p = comparable(fs::path_from(r));
    if (p.parent_path() == base) {
      if (auto parts = split_at_tag(fs::path_text(p.filename()), job.file_tag))
        out.push_back({parts->first, endings(job, parts->second)});
    } else if (p.parent_path().parent_path() == base) {
      auto parts = split_at_tag(fs::path_text(p.parent_path().filename()), job.file_tag);
      if (parts && parts->second.empty()) out.push_back({parts->first, {}, true});
    }
  }
  if (!job.playlist && job.title && kept_as_is(*job.title)) out.push_back({*job.title, endings(job, "")});
  return out;
}

// `rest` is "" or " (N)" followed by `ending`.
bool numbered_ending(std::string_view rest, std::string_view ending) {
  if (!rest.ends_with(ending)) return false;
  rest.remove_suffix(ending.size());
  if (rest.empty()) return true;
  if (rest.size() < 4 || !rest.starts_with(" (") || !rest.ends_with(")")) return false;
  auto digits = rest.substr(2, rest.size() - 3);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool matches(const FinalName& n, const std::string& name, const stdfs::file_status& st) {
  if (!name.starts_with(n.prefix)) return false;
  std::string_view rest(name);
  rest.remove_prefix(n.prefix.size());
  if (n.folder) return stdfs::is_directory(st) && numbered_ending(rest, "");
  return stdfs::is_regular_file(st) &&
         std::any_of(n.endings.begin(), n.endings.end(), [&](const std::string& e) { return numbered_ending(rest, e); });
}

}  // namespace

std::optional<stdfs::path> finished_file(const StoredNames& job) {
  if (!is_file_tag(job.file_tag)) return std::nullopt;
  auto folder = fs::path_from(job.output_dir);
  auto names = final_names(job, folder);
  if (names.empty()) return std::nullopt;
  // One listing: an entry that still carries the tag means the job's end did not come.
  std::error_code ec;
  std::optional<stdfs::path> newest;
  stdfs::file_time_type newest_time{};
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = fs::path_text(it->path().filename());
    if (split_at_tag(name, job.file_tag)) return std::nullopt;
    std::error_code st_ec;
    auto st = it->symlink_status(st_ec);
    if (st_ec) continue;
    if (std::none_of(names.begin(), names.end(), [&](const FinalName& n) { return matches(n, name, st); })) continue;
    auto time = stdfs::last_write_time(it->path(), st_ec);
    if (!newest || (!st_ec && time > newest_time)) {
      newest = it->path();
      newest_time = time;
    }
  }
  return newest;
}

}  // namespace kx::resumable
