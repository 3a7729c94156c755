#include "resumable/owned_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>

#include "app/logger.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;
using platform::EntryKind;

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

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The extension of a name ("" when it has none), and the name without it.
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(name.substr(dot + 1));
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
  auto ext = extension_of(name);
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

bool is_subtitle(std::string_view name) {
  static const std::set<std::string> kinds = {"srt", "vtt", "ass", "ssa", "lrc", "ttml", "json3", "srv1", "srv2", "srv3"};
  return kinds.count(extension_of(name)) > 0;
}

bool is_mp3(std::string_view name) { return extension_of(name) == "mp3"; }

// Audio or video that a conversion to MP3 starts from.
bool is_media_source(std::string_view name) {
  return !is_partial(name) && !is_leftover(name) && !is_subtitle(name) && !is_mp3(name) && !extension_of(name).empty();
}

std::string numbered(int n) { return n == 1 ? std::string() : fmt::format(" ({})", n); }

// One entry of the folder that carries the tag.
struct Tagged {
  const Listed* entry;
  std::string prefix;  // the name before ".<tag>"
  std::string rest;    // the name after it
};

std::vector<Tagged> tagged_of(const FolderListing& listing, std::string_view tag) {
  std::vector<Tagged> out;
  for (auto& e : listing.entries)
    if (auto parts = split_at_tag(e.name, tag)) out.push_back({&e, std::move(parts->first), std::move(parts->second)});
  return out;
}

// One file of the job as a run left it.
struct JobFile {
  std::string name;  // in the folder: "name" or "folder/name"
  std::string kind;  // what tells its kind: the name after the tag, or the name in the playlist's folder
  std::string entry; // the video it belongs to
};

// Which entry of a download a file belongs to: in the chosen folder, the name before the tag (one
// video of a link, with its streams, subtitles and cover); in the playlist's folder, the entry's
// number that leads each of its names.
std::optional<std::string> entry_of(std::string_view tag, const std::string& name) {
  auto slash = name.find('/');
  if (slash == std::string::npos) {
    auto at = tag_position(name, tag);
    if (at == std::string::npos) return std::nullopt;
    return "/" + name.substr(0, at);
  }
  auto parent = name.substr(0, slash);
  auto inner = name.substr(slash + 1);
  if (tag_position(parent, tag) == std::string::npos || inner.find('/') != std::string::npos) return std::nullopt;
  auto number = inner.find_first_not_of("0123456789");
  if (number != 0 && number != std::string::npos && inner.compare(number, 3, " - ") == 0)
    return parent + "/" + inner.substr(0, number);
  return parent + "/" + inner;
}

// The job's files and the links standing at its names.
void job_files(const std::vector<Tagged>& tagged, std::string_view tag, std::vector<JobFile>& files,
               std::vector<std::string>& links) {
  for (auto& t : tagged) {
    const Listed& e = *t.entry;
    if (e.kind == EntryKind::link) {
      links.push_back(e.name);
    } else if (e.kind == EntryKind::file) {
      files.push_back({e.name, t.rest, *entry_of(tag, e.name)});
    } else if (e.kind == EntryKind::folder) {
      for (auto& inner : e.inside) {
        auto name = e.name + "/" + inner.name;
        if (inner.kind == EntryKind::link) links.push_back(name);
        else if (inner.kind == EntryKind::file) files.push_back({name, inner.name, *entry_of(tag, name)});
      }
    }
  }
}

// Final names for the entries that stay: the tag dropped, or the first " (N)" at which no name of the
// set is held by an entry of the folder or listed in `taken`.
NameRenames plan_renames(const std::vector<Tagged>& keep, const FolderListing& listing,
                         const std::vector<std::string>& taken) {
  if (keep.empty()) return {};
  std::set<std::string> held(taken.begin(), taken.end());
  for (auto& e : listing.entries) held.insert(e.name);
  for (auto& t : keep) held.erase(t.entry->name);
  for (int n = 1; n <= kMaxNumber; ++n) {
    NameRenames out;
    bool free = true;
    for (auto& t : keep) {
      auto to = t.prefix + numbered(n) + t.rest;
      if (held.count(to)) {
        free = false;
        break;
      }
      out.emplace_back(t.entry->name, to);
    }
    if (free) return out;
  }
  log::warn(log::kDownloader, "Не нашлось свободного имени для {}", keep.front().entry->name);
  return {};
}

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

bool tag_in_folder(const stdfs::path& folder, std::string_view tag) {
  std::error_code ec;
  auto dir = platform::Dir::open(folder, ec);
  std::vector<platform::DirEntry> entries;
  if (!dir || !dir->list(entries, ec)) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [&](const platform::DirEntry& e) { return tag_position(e.name, tag) != std::string::npos; });
}

std::optional<std::pair<std::string, std::string>> split_at_tag(std::string_view name, std::string_view tag) {
  auto at = tag_position(name, tag);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(name.substr(0, at)), std::string(name.substr(at + 1 + tag.size()))};
}

std::optional<std::string> name_in_folder(const stdfs::path& folder, const std::string& path) {
  auto rel = fs::path_from(path).lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : rel) parts.push_back(fs::path_text(part));
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  for (auto& p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  return parts.size() == 1 ? parts[0] : parts[0] + "/" + parts[1];
}

FilesPlan plan_files(const FolderListing& listing, std::string_view tag, const stdfs::path& folder, const RunFiles& run,
                     bool let_go, const std::vector<std::string>& taken) {
  FilesPlan plan;
  if (!listing.present) return plan;
  auto tagged = tagged_of(listing, tag);
  std::vector<JobFile> files;
  job_files(tagged, tag, files, plan.links);
  auto find = [&](const std::string& name) {
    return std::find_if(files.begin(), files.end(), [&](const JobFile& f) { return f.name == name; });
  };

  // Finished: printed in their place, of the kind asked for, and there.
  std::set<std::string> finished;
  std::set<std::string> finished_entries;
  for (auto& p : run.finished) {
    auto name = name_in_folder(folder, p);
    if (!name) continue;
    auto f = find(*name);
    if (f == files.end()) continue;
    if (run.audio_only && !is_mp3(f->kind)) {
      ++plan.other_kind;
      continue;
    }
    finished.insert(f->name);
    finished_entries.insert(f->entry);
    plan.finished.push_back(f->name);
  }
  // Every file is unfinished where the files show the one video of a link that did not reach its
  // place: the names of a link's several videos differ before the tag, and a playlist's are in its
  // folder, whatever the run had learnt of them when it stopped.
  const bool all_unfinished =
      run.one_video && (finished.empty() || run.stored) && !tagged.empty() && std::all_of(tagged.begin(), tagged.end(), [&](const Tagged& t) {
        return t.entry->kind != EntryKind::folder && t.prefix == tagged.front().prefix;
      });
  std::optional<std::string> unfinished;
  if (run.unfinished_entry)
    if (auto name = name_in_folder(folder, *run.unfinished_entry)) unfinished = entry_of(tag, *name);
  // An entry with a file in its place is finished, whatever the run did after.
  if (unfinished && finished_entries.count(*unfinished)) unfinished.reset();
  // A conversion to MP3 writes its result beside its source and deletes the source only once the
  // result is whole: both there means the MP3 is half-written. yt-dlp would take it for made.
  std::set<std::string> with_source;
  if (run.audio_only)
    for (auto& f : files)
      if (is_media_source(f.kind)) with_source.insert(f.entry);
  auto half_result = [&](const JobFile& f) {
    return run.audio_only && is_mp3(f.kind) && !finished.count(f.name) && with_source.count(f.entry);
  };
  auto of_unfinished_entry = [&](const JobFile& f) {
    return !finished.count(f.name) && (all_unfinished || (unfinished && f.entry == *unfinished));
  };

  std::set<std::string> going;
  for (auto& f : files) {
    if (half_result(f)) {
      going.insert(f.name);
      continue;
    }
    if (is_partial(f.kind) || (!is_leftover(f.kind) && of_unfinished_entry(f))) plan.unfinished_left = true;
    if (let_go && !finished.count(f.name) && (is_partial(f.kind) || is_leftover(f.kind) || of_unfinished_entry(f)))
      going.insert(f.name);
  }
  for (auto& f : files)
    if (going.count(f.name)) plan.deletions.push_back(f.name);
  if (!let_go) return plan;

  // What stays takes its final name; a folder of the job's left empty goes.
  std::vector<Tagged> keep;
  for (auto& t : tagged) {
    const Listed& e = *t.entry;
    if (e.kind == EntryKind::file) {
      if (!going.count(e.name)) keep.push_back(t);
    } else if (e.kind == EntryKind::folder) {
      bool left = std::any_of(e.inside.begin(), e.inside.end(), [&](const Listed& inner) {
        return inner.kind != EntryKind::file || !going.count(e.name + "/" + inner.name);
      });
      if (left) keep.push_back(t);
      else plan.emptied_folders.push_back(e.name);
    }
  }
  plan.renames = plan_renames(keep, listing, taken);
  return plan;
}

RunFiles stored_run_files(const FolderListing& listing, std::string_view tag, const stdfs::path& folder, bool one_video,
                          bool audio_only) {
  RunFiles run;
  run.one_video = one_video;
  run.stored = true;
  run.audio_only = audio_only;
  if (!one_video) return run;
  std::vector<std::string> whole;
  for (auto& t : tagged_of(listing, tag))
    if (t.entry->kind == EntryKind::file && !is_partial(t.rest) && !is_leftover(t.rest) && t.rest.rfind('.') == 0)
      whole.push_back(fs::path_text(folder / fs::path_from(t.entry->name)));
  if (whole.size() == 1) run.finished = std::move(whole);
  return run;
}

JobFolder::JobFolder(const stdfs::path& folder, std::string_view tag) : folder_(folder), tag_(tag) {
  std::error_code ec;
  dir_ = platform::Dir::open(folder, ec);
  if (!dir_) {
    if (!fs::is_not_found(ec))
      log::warn(log::kDownloader, "Папка {} не открыта: {}", fs::path_text(folder), fs::os_error(ec));
    return;
  }
  std::vector<platform::DirEntry> entries;
  if (!dir_->list(entries, ec)) {
    log::warn(log::kDownloader, "Папка {} не прочитана: {}", fs::path_text(folder), fs::os_error(ec));
    dir_.reset();
    return;
  }
  listing_.present = true;
  for (auto& e : entries) {
    Listed l{e.name, e.kind, e.size, {}};
    if (e.kind == EntryKind::folder && tag_position(e.name, tag_) != std::string::npos) {
      // Opened once: whatever takes its name later (a link to another folder), what is listed,
      // deleted and renamed inside is what was opened here.
      auto sub = dir_->open_sub(e.name, ec);
      std::vector<platform::DirEntry> inner;
      if (!sub || !sub->list(inner, ec)) {
        log::warn(log::kDownloader, "Папка {} задачи не открыта ({}) — не трогаю", e.name, fs::os_error(ec));
        l.kind = EntryKind::other;
      } else {
        for (auto& i : inner) l.inside.push_back({i.name, i.kind, i.size, {}});
        subs_[e.name] = std::move(sub);
      }
    }
    listing_.entries.push_back(std::move(l));
  }
}

NameRenames JobFolder::apply(const FilesPlan& plan) {
  if (!dir_) return {};
  for (auto& link : plan.links)
    log::warn(log::kDownloader, "На месте файла задачи стоит ссылка {} — не трогаю", fs::path_text(folder_ / fs::path_from(link)));
  std::error_code ec;
  for (auto& name : plan.deletions) {
    auto slash = name.find('/');
    const platform::Dir* in = dir_.get();
    std::string leaf = name;
    if (slash != std::string::npos) {
      auto it = subs_.find(name.substr(0, slash));
      if (it == subs_.end()) continue;
      in = it->second.get();
      leaf = name.substr(slash + 1);
    }
    if (!in->remove_file(leaf, ec) && fs::is_refused(ec))
      log::warn(log::kDownloader, "{} — не обычный файл, не трогаю", fs::path_text(folder_ / fs::path_from(name)));
    ec.clear();
  }
  for (auto& name : plan.emptied_folders) {
    dir_->remove_empty_folder(name, ec);
    ec.clear();
  }
  NameRenames renames = plan.renames;
  std::vector<std::string> taken;
  for (int round = 0; round < kMaxNumber && !renames.empty(); ++round) {
    NameRenames done;
    bool moved_on = false;
    for (auto& [from, to] : renames) {
      // A link that took the name of the job's file or folder is not the job's.
      platform::DirEntry seen;
      if (!dir_->look(from, seen, ec) || seen.kind == EntryKind::link) {
        if (seen.kind == EntryKind::link)
          log::warn(log::kDownloader, "На месте {} стоит ссылка — не трогаю", fs::path_text(folder_ / fs::path_from(from)));
        ec.clear();
        continue;
      }
      bool is_taken = false;
      if (dir_->rename_free(from, to, is_taken, ec)) {
        done.emplace_back(from, to);
        continue;
      }
      if (is_taken) {
        taken.push_back(to);
        moved_on = true;
        break;
      }
      log::warn(log::kDownloader, "Не удалось переименовать {}: {}", fs::path_text(folder_ / fs::path_from(from)),
                fs::os_error(ec));
      ec.clear();
    }
    if (!moved_on) return done;
    // Another program took a name in between: the set moves on to the next number together.
    for (auto& [from, to] : done) {
      bool back_taken = false;
      dir_->rename_free(to, from, back_taken, ec);
      ec.clear();
    }
    std::vector<Tagged> keep;
    for (auto& t : tagged_of(listing_, tag_))
      for (auto& [from, to] : plan.renames)
        if (t.entry->name == from) keep.push_back(t);
    renames = plan_renames(keep, listing_, taken);
  }
  return {};
}

namespace {

// "Title.f137.mp4" -> "Title.<tag>.f137.mp4", "Title.mp4" -> "Title.<tag>.mp4": the tag after the
// title, where the application's output template puts it.
std::string tagged_name(std::string_view name, std::string_view tag) {
  std::string_view stem = without_extension(name);
  std::string_view core = stem;
  if (core.ends_with(".temp")) {
    core.remove_suffix(5);
  } else if (auto dot = core.rfind('.'); dot != std::string_view::npos && dot + 2 < core.size() && core[dot + 1] == 'f' &&
                                         std::all_of(core.begin() + static_cast<std::ptrdiff_t>(dot + 2), core.end(),
                                                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; })) {
    core = core.substr(0, dot);
  }
  if (core.empty()) core = stem;
  return std::string(core) + "." + std::string(tag) + std::string(name.substr(core.size()));
}

// A destination itself, or a partial file yt-dlp keeps beside it.
bool around(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return false;
  auto rest = entry.substr(name.size());
  return rest.empty() || rest == ".part" || rest == ".ytdl" || rest.starts_with(".part-Frag");
}

}  // namespace

std::map<std::string, std::string> tag_stored_files(const stdfs::path& folder, std::string_view tag,
                                                    const std::vector<std::string>& destinations) {
  std::map<std::string, std::string> moved;
  std::error_code ec;
  auto dir = platform::Dir::open(folder, ec);
  std::vector<platform::DirEntry> top;
  if (!dir || !dir->list(top, ec)) return moved;
  struct Playlist {
    std::unique_ptr<platform::Dir> old_dir, tagged_dir;
    std::vector<platform::DirEntry> entries;
  };
  std::map<std::string, Playlist> playlists;
  auto take = [&](std::vector<platform::DirEntry>& entries, const std::string& name, auto&& move) {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->kind == EntryKind::file && around(it->name, name) && move(it->name)) it = entries.erase(it);
      else ++it;
    }
  };
  for (const auto& d : destinations) {
    auto name = name_in_folder(folder, d);
    if (!name) {
      log::warn(log::kResumable, "Файл {} вне папки задания — не трогаю", d);
      continue;
    }
    auto slash = name->find('/');
    bool taken = false;
    if (slash == std::string::npos) {
      auto to = tagged_name(*name, tag);
      take(top, *name, [&](const std::string& from) {
        return dir->rename_free(from, to + from.substr(name->size()), taken, ec);
      });
      moved[d] = fs::path_text(folder / fs::path_from(to));
      continue;
    }
    auto parent = name->substr(0, slash);
    auto child = name->substr(slash + 1);
    auto& list = playlists[parent];
    if (!list.old_dir) {
      list.old_dir = dir->open_sub(parent, ec);
      if (!list.old_dir || !list.old_dir->list(list.entries, ec)) continue;
      auto tagged = parent + "." + std::string(tag);
      dir->make_folder(tagged, ec);
      list.tagged_dir = dir->open_sub(tagged, ec);
    }
    if (!list.tagged_dir) continue;
    take(list.entries, child, [&](const std::string& from) {
      return list.old_dir->move_free(from, *list.tagged_dir, from, taken, ec);
    });
    moved[d] = fs::path_text(folder / fs::path_from(parent + "." + std::string(tag)) / fs::path_from(child));
  }
  // A playlist folder the job's files left empty goes; one with anything else in it stays.
  for (auto& [parent, list] : playlists)
    if (list.old_dir) dir->remove_empty_folder(parent, ec);
  return moved;
}

Renames as_paths(const stdfs::path& folder, const NameRenames& renames) {
  Renames out;
  for (auto& [from, to] : renames) out.emplace_back(folder / fs::path_from(from), folder / fs::path_from(to));
  return out;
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
