#include "resumable/owned_files.h"

#include <fmt/format.h>

#include <algorithm>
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

bool tags_a_folder(const stdfs::path& folder, std::string_view tag) {
  auto tagged = tagged_entries(folder, tag);
  return std::any_of(tagged.begin(), tagged.end(), [](const Tagged& t) { return is_folder(t.from); });
}

void remove_tagged(const stdfs::path& folder, std::string_view tag) {
  for (auto& t : tagged_entries(folder, tag)) {
    if (is_folder(t.from)) {
      // A playlist's own folder: nothing but this job writes in it.
      for (auto& inner : entries(t.from)) remove_entry(inner);
      std::error_code ec;
      stdfs::remove(t.from, ec);  // only when empty
    } else {
      remove_entry(t.from);
    }
  }
}

Renames untag(const stdfs::path& folder, std::string_view tag, const std::vector<std::string>& held) {
  std::vector<Tagged> keep;
  for (auto& t : tagged_entries(folder, tag)) {
    if (is_folder(t.from)) {
      for (auto& inner : entries(t.from))
        if (is_partial(name_of(inner))) remove_entry(inner);
      std::error_code ec;
      if (stdfs::remove(t.from, ec)) continue;  // nothing of the run's was left in it
      keep.push_back(std::move(t));
    } else if (is_partial(t.rest) || t.rest.starts_with(".temp.")) {
      remove_entry(t.from);
    } else {
      keep.push_back(std::move(t));
    }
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
