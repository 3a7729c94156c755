#include "resumable/owned_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "app/logger.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTagStart = "kx-";
constexpr std::size_t kTagDigits = 8;
// More names than any folder holds in practice; past it the files keep their tagged names.
constexpr int kMaxNumber = 10000;

// Where ".<tag>" stands in the name as a whole part (followed by "." or the end); npos when not.
std::size_t tag_position(std::string_view name, std::string_view tag) {
  if (!is_file_tag(tag)) return std::string_view::npos;
  for (std::size_t at = name.rfind(tag); at != std::string_view::npos && at > 0; at = name.rfind(tag, at - 1)) {
    std::size_t end = at + tag.size();
    if (name[at - 1] == '.' && (end == name.size() || name[end] == '.')) return at - 1;
  }
  return std::string_view::npos;
}

// A file yt-dlp leaves only while a stream is unfinished.
bool is_partial(std::string_view name) {
  return name.ends_with(".part") || name.ends_with(".ytdl") || name.find(".part-Frag") != std::string_view::npos;
}

// The extension of a name ("" when it has none), and the name without it.
std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}
std::string_view without_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// A post-processor's working copy ("<name>.temp.<ext>"), never whole, or a cover that yt-dlp
// writes before the download and deletes once it is embedded: what is left of either after a
// run is of no use. Media is never an image here: the generic extractor takes only audio and video.
bool is_leftover(std::string_view name) {
  if (without_extension(name).ends_with(".temp")) return true;
  std::string ext(extension_of(name));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(p, ec));
}

bool entry_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// Removes a file or a link (never followed); a folder is left alone.
void remove_entry(const stdfs::path& p) {
  if (is_folder(p)) return;
  std::error_code ec;
  stdfs::remove(p, ec);
}

std::vector<stdfs::path> entries(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

std::string name_of(const stdfs::path& p) { return fs::path_text(p.filename()); }

struct Tagged {
  stdfs::path from;
  std::string prefix;  // the name before ".<tag>"
  std::string rest;    // the name after it
};

std::vector<Tagged> tagged_entries(const stdfs::path& folder, std::string_view tag) {
  std::vector<Tagged> out;
  for (auto& p : entries(folder)) {
    auto name = name_of(p);
    auto at = tag_position(name, tag);
    if (at == std::string::npos) continue;
    out.push_back({p, name.substr(0, at), name.substr(at + 1 + tag.size())});
  }
  return out;
}

std::string numbered(int n) { return n == 1 ? std::string() : fmt::format(" ({})", n); }

}  // namespace

bool is_file_tag(std::string_view tag) {
  if (tag.size() != kTagStart.size() + kTagDigits || tag.substr(0, kTagStart.size()) != kTagStart) return false;
  return std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(kTagStart.size()), tag.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_file_tag() {
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> digits;
  return fmt::format("{}{:08x}", kTagStart, digits(device));
}

bool tag_in_folder(const stdfs::path& folder, std::string_view tag) { return !tagged_entries(folder, tag).empty(); }

namespace {

stdfs::path comparable(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// Which entry of a download a file belongs to: in the chosen folder, the name before the tag (one
// video of a link, with its streams, subtitles and cover); in the playlist's folder, the entry's
// number that leads each of its names.
std::optional<std::string> entry_of(const stdfs::path& folder, std::string_view tag, const stdfs::path& file) {
  auto f = comparable(file);
  auto parent = f.parent_path();
  auto name = name_of(f);
  auto base = comparable(folder);
  if (parent == base) {
    auto at = tag_position(name, tag);
    if (at == std::string::npos) return std::nullopt;
    return "/" + name.substr(0, at);
  }
  if (parent.parent_path() != base || tag_position(name_of(parent), tag) == std::string::npos) return std::nullopt;
  auto number = name.find_first_not_of("0123456789");
  if (number != 0 && number != std::string::npos && name.compare(number, 3, " - ") == 0)
    return name_of(parent) + "/" + name.substr(0, number);
  return name_of(parent) + "/" + name;
}

// One file of the job as a run left it.
struct JobFile {
  stdfs::path path;
  std::string name;  // what tells its kind: the name after the tag, or the name in the playlist's folder
};

std::vector<JobFile> job_files(const Tagged& t) {
  if (!is_folder(t.from)) return {{t.from, t.rest}};
  std::vector<JobFile> out;
  for (auto& inner : entries(t.from))
    if (!is_folder(inner)) out.push_back({inner, name_of(inner)});
  return out;
}

// What becomes of each of the job's files, from what the run knew.
class Verdicts {
 public:
  Verdicts(const stdfs::path& folder, std::string_view tag, const RunFiles& run, const std::vector<Tagged>& tagged)
      : folder_(folder), tag_(tag) {
    // Only where the files show one video: the names of a link's several videos differ before the
    // tag, and a playlist's are in its folder, whatever the run had learnt of them when it stopped.
    all_unfinished_ = run.only_entry_unfinished && std::all_of(tagged.begin(), tagged.end(), [&](const Tagged& t) {
                        return !is_folder(t.from) && t.prefix == tagged.front().prefix;
                      });
    for (auto& f : run.finished) finished_.push_back(comparable(fs::path_from(f)));
    if (run.unfinished_entry) unfinished_ = entry_of(folder, tag, fs::path_from(*run.unfinished_entry));
    // An entry with a file in its place is finished, whatever the run did after.
    for (auto& f : finished_)
      if (unfinished_ && entry_of(folder, tag, f) == unfinished_) unfinished_.reset();
  }
  // Left for a new run to continue.
  bool continues(const JobFile& f) const {
    return is_partial(f.name) || (!is_leftover(f.name) && of_unfinished_entry(f));
  }
  // Deleted when the job lets go of its files.
  bool goes(const JobFile& f) const {
    if (is_finished(f.path)) return false;
    return is_partial(f.name) || is_leftover(f.name) || of_unfinished_entry(f);
  }

 private:
  bool is_finished(const stdfs::path& p) const {
    return std::find(finished_.begin(), finished_.end(), comparable(p)) != finished_.end();
  }
  // A whole-looking file of the entry under way: its streams before the merge, the file an
  // extraction was writing, its subtitles.
  bool of_unfinished_entry(const JobFile& f) const {
    if (is_finished(f.path)) return false;
    return all_unfinished_ || (unfinished_ && entry_of(folder_, tag_, f.path) == unfinished_);
  }

  const stdfs::path& folder_;
  std::string_view tag_;
  bool all_unfinished_ = false;
  std::optional<std::string> unfinished_;
  std::vector<stdfs::path> finished_;
};

}  // namespace

bool has_unfinished(const stdfs::path& folder, std::string_view tag, const RunFiles& run) {
  auto tagged = tagged_entries(folder, tag);
  Verdicts v(folder, tag, run, tagged);
  for (auto& t : tagged)
    for (auto& f : job_files(t))
      if (v.continues(f)) return true;
  return false;
}

RunFiles stored_run_files(const stdfs::path& folder, std::string_view tag, bool one_video) {
  RunFiles run;
  if (!one_video) return run;
  run.only_entry_unfinished = true;
  std::vector<std::string> whole;
  for (auto& t : tagged_entries(folder, tag))
    if (!is_folder(t.from) && !is_partial(t.rest) && !is_leftover(t.rest) && t.rest.rfind('.') == 0)
      whole.push_back(fs::path_text(t.from));
  if (whole.size() == 1) run.finished = std::move(whole);
  return run;
}

Renames settle(const stdfs::path& folder, std::string_view tag, const std::vector<std::string>& held,
               const RunFiles& run) {
  auto tagged = tagged_entries(folder, tag);
  Verdicts v(folder, tag, run, tagged);
  std::vector<Tagged> keep;
  for (auto& t : tagged) {
    for (auto& f : job_files(t))
      if (v.goes(f)) remove_entry(f.path);
    if (is_folder(t.from)) {
      std::error_code ec;
      if (stdfs::remove(t.from, ec)) continue;  // nothing of the run's was left in it
    } else if (!entry_exists(t.from)) {
      continue;
    }
    keep.push_back(std::move(t));
  }
  if (keep.empty()) return {};
  auto target = [&](const Tagged& t, int n) { return folder / fs::path_from(t.prefix + numbered(n) + t.rest); };
  auto is_held = [&](const stdfs::path& p) {
    auto text = fs::path_text(p);
    return entry_exists(p) || std::find(held.begin(), held.end(), text) != held.end();
  };
  for (int n = 1; n <= kMaxNumber; ++n) {
    if (std::any_of(keep.begin(), keep.end(), [&](const Tagged& t) { return is_held(target(t, n)); })) continue;
    Renames done;
    bool taken = false;
    for (auto& t : keep) {
      std::error_code ec;
      auto to = target(t, n);
      if (platform::rename_to_free_name(t.from, to, taken, ec)) {
        done.emplace_back(t.from, to);
        continue;
      }
      if (taken) break;
      log::warn(log::kDownloader, "Не удалось переименовать {}: {}", fs::path_text(t.from), fs::os_error(ec));
    }
    if (!taken) return done;
    // Another program took a name in between: the set moves on to the next number together.
    for (auto& [from, to] : done) {
      bool back_taken = false;
      std::error_code ec;
      platform::rename_to_free_name(to, from, back_taken, ec);
    }
  }
  log::warn(log::kDownloader, "Не нашлось свободного имени для {}", fs::path_text(keep.front().from));
  return {};
}

std::string renamed_path(const std::string& path, const Renames& renames) {
  auto p = fs::path_from(path);
  for (auto& [from, to] : renames) {
    if (p == from) return fs::path_text(to);
    auto rel = p.lexically_relative(from);
    if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") return fs::path_text(to / rel);
  }
  return path;
}

}  // namespace kx::resumable
