#include "resumable/resumable.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "app/logger.h"
#include "common/text.h"
#include "platform/fs.h"
#include "resumable/finished_job.h"
#include "resumable/job_lock.h"
#include "resumable/owned_files.h"

namespace kx::resumable {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

constexpr const char* kRecord = "struct ResumableJob";
constexpr std::array<std::string_view, 13> kKeys = {
    "id",    "url", "format_id", "output_dir", "is_audio_only", "download_playlist", "subtitles_langs",
    "title", "last_destination", "destinations", "created_at", "file_tag", "folder_away_since",
};

// Every operation that changes the file holds this for its whole load, change and save, so two that
// overlap (a task recording a destination while the page clears or lists) never drop each other's
// change; saves take it too, as they share one temporary name. Recursive because the operations call
// one another (clear_resumable calls remove, every change calls save). Reads take it too, so a
// removal that was announced before its write (remove_ended) is never read back.
std::recursive_mutex& store_mutex() {
  static std::recursive_mutex m;
  return m;
}

// The list as it should be after a write of resumable.json failed (a full or read-only data disk),
// by data folder. Until a write succeeds it stands in for the file, so that a job paused and resumed
// in this run of the application still finds its record, and continues its own files.
std::map<std::string, std::vector<ResumableJob>>& unsaved() {
  static std::map<std::string, std::vector<ResumableJob>> lists;
  return lists;
}

std::string store_key(const AppHandle& app) {
  auto dir = app.app_local_data_dir();
  return dir ? fs::path_text(*dir) : std::string();
}

std::string at(std::size_t index, std::string_view key) {
  return key.empty() ? fmt::format(" at /{}", index) : fmt::format(" at /{}/{}", index, key);
}

Result<std::string> get_text(const Json& v, std::size_t i, std::string_view key) {
  if (!v.is_string()) return Err(json::invalid_type(v, "a string") + at(i, key));
  return v.get<std::string>();
}

Result<std::optional<std::string>> get_optional_text(const Json& v, std::size_t i, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>{};
  auto t = get_text(v, i, key);
  if (!t) return Err(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<bool> get_bool(const Json& v, std::size_t i, std::string_view key) {
  if (!v.is_boolean()) return Err(json::invalid_type(v, "a boolean") + at(i, key));
  return v.get<bool>();
}

Result<std::uint64_t> get_u64(const Json& v, std::size_t i, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return Err(json::invalid_value(v, "u64") + at(i, key));
  return Err(json::invalid_type(v, "u64") + at(i, key));
}

// `foreign_tag` is set when the job names a file tag that is not one this application makes.
Result<ResumableJob> job_from_json(const json::Parsed& parsed, const Json& v, std::size_t i, bool& foreign_tag) {
  if (!v.is_object()) return Err(json::invalid_type(v, kRecord) + at(i, ""));
  auto dup = json::duplicate_error(parsed, "/" + std::to_string(i),
                                   {kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4], kKeys[5], kKeys[6], kKeys[7],
                                    kKeys[8], kKeys[9], kKeys[10], kKeys[11], kKeys[12]});
  if (!dup.empty()) return Err(dup);
  ResumableJob job;
  auto field = [&](std::string_view key) -> const Json* {
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
  };
  auto missing = [&](std::string_view key) { return Err(fmt::format("missing field `{}`", key) + at(i, "")); };

#define KX_REQUIRED(key, getter, target)          \
  {                                               \
    const Json* f = field(key);                   \
    if (!f) return missing(key);                  \
    auto r = getter(*f, i, key);                  \
    if (!r) return Err(r.error());                \
    (target) = std::move(*r);                     \
  }
  KX_REQUIRED("id", get_text, job.id);
  KX_REQUIRED("url", get_text, job.url);
  KX_REQUIRED("format_id", get_text, job.format_id);
  KX_REQUIRED("output_dir", get_text, job.output_dir);
  KX_REQUIRED("is_audio_only", get_bool, job.is_audio_only);
  KX_REQUIRED("download_playlist", get_bool, job.download_playlist);
  KX_REQUIRED("subtitles_langs", get_text, job.subtitles_langs);
#undef KX_REQUIRED
  for (auto [key, target] : {std::pair{"title", &job.title}, std::pair{"last_destination", &job.last_destination}}) {
    if (const Json* f = field(key)) {
      auto r = get_optional_text(*f, i, key);
      if (!r) return Err(r.error());
      *target = std::move(*r);
    }
  }
  if (const Json* f = field("destinations")) {
    if (!f->is_array()) return Err(json::invalid_type(*f, "a sequence") + at(i, "destinations"));
    for (auto& d : *f) {
      auto r = get_text(d, i, "destinations");
      if (!r) return Err(r.error());
      job.destinations.push_back(std::move(*r));
    }
  }
  const Json* created = field("created_at");
  if (!created) return missing("created_at");
  auto c = get_u64(*created, i, "created_at");
  if (!c) return Err(c.error());
  job.created_at = *c;
  if (const Json* f = field("file_tag")) {
    auto r = get_text(*f, i, "file_tag");
    if (!r) return Err(r.error());
    job.file_tag = std::move(*r);
    foreign_tag = !is_file_tag(job.file_tag);
  }
  if (const Json* f = field("folder_away_since"); f && !f->is_null()) {
    auto r = get_u64(*f, i, "folder_away_since");
    if (!r) return Err(r.error());
    job.folder_away_since = *r;
  }
  return job;
}

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

json::Json to_json(const ResumableJob& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["url"] = job.url;
  j["format_id"] = job.format_id;
  j["output_dir"] = job.output_dir;
  j["is_audio_only"] = job.is_audio_only;
  j["download_playlist"] = job.download_playlist;
  j["subtitles_langs"] = job.subtitles_langs;
  j["title"] = optional_text(job.title);
  j["last_destination"] = optional_text(job.last_destination);
  j["destinations"] = job.destinations;
  j["created_at"] = job.created_at;
  if (!job.file_tag.empty()) j["file_tag"] = job.file_tag;
  if (job.folder_away_since) j["folder_away_since"] = *job.folder_away_since;
  return j;
}

Result<std::vector<ResumableJob>> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err(parsed.error());
  const Json& root = parsed->value;
  if (!root.is_array()) return Err(json::invalid_type(root, "a sequence"));
  std::vector<ResumableJob> jobs;
  for (std::size_t i = 0; i < root.size(); ++i) {
    bool foreign_tag = false;
    auto job = job_from_json(*parsed, root[i], i, foreign_tag);
    if (!job) return Err(job.error());
    // The tag goes into yt-dlp's output template and picks the files a cancel deletes: a tag that
    // is not exactly the application's own could lead both out of the job's folder.
    if (foreign_tag) {
      log::warn(log::kResumable, "resumable.json: задание {} с чужой меткой файлов {} отброшено, его файлы не тронуты",
                Json(job->id).dump(), Json(job->file_tag).dump());
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

std::string serialize(const std::vector<ResumableJob>& jobs) {
  Json arr = Json::array();
  for (auto& j : jobs) arr.push_back(to_json(j));
  return arr.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<stdfs::path> resumable_path(const AppHandle& app) {
  auto dir = app.own_data_dir();
  if (!dir) return Err(dir.error());
  return *dir / "resumable.json";
}

namespace {
// The folder a job writes into, as yt-dlp names its files in it.
stdfs::path job_folder(const ResumableJob& job) {
  std::error_code ec;
  auto p = stdfs::absolute(fs::path_from(job.output_dir), ec).lexically_normal();
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// Jobs stored before tags get one, with their files, once: the first time the store is loaded with
// their folder there, so that every job is continued, cancelled and forgotten the same way. A job
// whose folder is away waits for it as it is (nothing of it can be touched meanwhile).
bool tag_stored_before_tags(std::vector<ResumableJob>& jobs) {
  bool changed = false;
  for (auto& job : jobs) {
    if (!job.file_tag.empty()) continue;
    auto folder = job_folder(job);
    std::error_code ec;
    if (folder.empty() || !stdfs::is_directory(folder, ec)) continue;
    std::string tag;
    do tag = new_file_tag();
    while (std::any_of(jobs.begin(), jobs.end(), [&](const ResumableJob& j) { return j.file_tag == tag; }) ||
           tag_in_folder(folder, tag));
    auto candidates = job.destinations;
    if (job.last_destination &&
        std::find(candidates.begin(), candidates.end(), *job.last_destination) == candidates.end())
      candidates.push_back(*job.last_destination);
    auto moved = tag_stored_files(folder, tag, candidates);
    for (auto& d : job.destinations)
      if (auto it = moved.find(d); it != moved.end()) d = it->second;
    if (job.last_destination)
      if (auto it = moved.find(*job.last_destination); it != moved.end()) job.last_destination = it->second;
    job.file_tag = tag;
    log::info(log::kResumable, "resumable: файлы задания {}, сохранённого до меток, получили метку {}", job.id, tag);
    changed = true;
  }
  return changed;
}
}  // namespace

std::vector<ResumableJob> load(const AppHandle& app) {
  std::lock_guard lock(store_mutex());
  if (auto it = unsaved().find(store_key(app)); it != unsaved().end()) return it->second;
  auto path = resumable_path(app);
  if (!path) return {};
  std::error_code ec;
  auto data = fs::read_own_file(*path, &ec);
  if (!data) {
    // A missing file is the empty list; one refused for its kind or owner is said, as it stays so.
    if (fs::is_refused(ec))
      log::warn(log::kResumable, "resumable.json не прочитан ({}) — стартую с пустого списка", data.error());
    return {};
  }
  if (!text::is_valid_utf8(*data)) return {};
  auto jobs = parse(*data);
  if (!jobs) {
    log::warn(log::kResumable, "resumable.json повреждён ({}) — стартую с пустого списка", jobs.error());
    return {};
  }
  if (tag_stored_before_tags(*jobs))
    if (auto r = save(app, *jobs); !r) log::warn(log::kResumable, "resumable::load: {}", r.error());
  return std::move(*jobs);
}

namespace {
Result<void> write_store(const AppHandle& app, const std::vector<ResumableJob>& jobs) {
  auto path = resumable_path(app);
  if (!path) return Err(path.error());
  auto tmp = *path;
  tmp.replace_extension("json.tmp");
  if (auto w = fs::write_file(tmp, serialize(jobs)); !w)
    return Err(fmt::format("Запись {}: {}", fs::path_text(tmp), w.error()));
  if (auto r = fs::replace_file(tmp, *path); !r)
    return Err(fmt::format("Переименование {}: {}", fs::path_text(*path), r.error()));
  return {};
}
}  // namespace

Result<void> save(const AppHandle& app, const std::vector<ResumableJob>& jobs) {
  std::lock_guard lock(store_mutex());
  auto written = write_store(app, jobs);
  if (written) unsaved().erase(store_key(app));
  else unsaved()[store_key(app)] = jobs;
  return written;
}

std::optional<ResumableJob> find_job(const AppHandle& app, std::string_view id) {
  for (auto& job : load(app))
    if (job.id == id) return job;
  return std::nullopt;
}

void record_destinations(const AppHandle& app, std::string_view id, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard lock(store_mutex());
  auto jobs = load(app);
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const ResumableJob& j) { return j.id == id; });
  if (it == jobs.end()) return;
  bool changed = false;
  for (const auto& path : paths) {
    if (it->last_destination != path) {
      it->last_destination = path;
      changed = true;
    }
    if (std::find(it->destinations.begin(), it->destinations.end(), path) == it->destinations.end()) {
      it->destinations.push_back(path);
      changed = true;
    }
  }
  if (!changed) return;
  if (auto r = save(app, jobs); !r) log::warn(log::kResumable, "resumable::record_destination: {}", r.error());
}

void remove(const AppHandle& app, std::string_view id) { remove_ended(app, id, {}); }

void remove_ended(const AppHandle& app, std::string_view id, const std::function<void()>& announce) {
  std::lock_guard lock(store_mutex());
  auto jobs = load(app);
  auto before = jobs.size();
  std::erase_if(jobs, [&](const ResumableJob& j) { return j.id == id; });
  if (announce) announce();
  if (jobs.size() == before) return;
  if (auto r = save(app, jobs); !r) log::warn(log::kResumable, "resumable::remove: {}", r.error());
}

namespace {
// What the job's runs left unfinished goes, and its whole files take their final names. A job
// without a tag has its folder away (it is given one once the folder is back): nothing to touch.
void remove_job_files(const ResumableJob& job) {
  if (!is_file_tag(job.file_tag)) return;
  auto folder = fs::path_from(job.output_dir);
  JobFolder files(folder, job.file_tag);
  auto run = stored_run_files(files.listing(), job.file_tag, folder, !job.download_playlist, job.is_audio_only);
  files.apply(plan_files(files.listing(), job.file_tag, folder, run, true));
  log::info(log::kDownloader, "cleanup_partials: подчищены файлы задачи {}", job.id);
}
}  // namespace

void cleanup_partials(const AppHandle& app, std::string_view id) {
  if (auto job = find_job(app, id)) remove_job_files(*job);
}

ResumableJob upsert(const AppHandle& app, const ResumableJob& job) {
  std::lock_guard lock(store_mutex());
  auto jobs = load(app);
  ResumableJob stored = job;
  bool resumed = false;
  // Another job of the same link and folder whose run holds its lock (in another copy of the
  // application) keeps its record and its files. The locks of the others are held until the store
  // is saved, so none of them starts while its files change hands.
  std::vector<std::unique_ptr<JobLock>> others;
  auto runs = [&](const ResumableJob& old) {
    if (old.id == job.id) return false;
    others.push_back(std::make_unique<JobLock>(app, old.id));
    return others.back()->busy();
  };
  std::vector<std::string> running;
  // A resume starts the same job again under its id, and a new download of a stored job's link and
  // folder (a failed run's, or a paused one started afresh) takes the job over: either way yt-dlp
  // continues the files the job left, so they keep its tag. yt-dlp does not announce a stream it
  // finds already complete, so the files the earlier run recorded stay on the job too.
  for (const auto& old : jobs) {
    if (old.url != job.url || old.output_dir != job.output_dir) continue;
    if (runs(old)) {
      log::warn(log::kResumable, "resumable::upsert: задание {} той же ссылки и папки выполняется — не трогаю", old.id);
      running.push_back(old.id);
      continue;
    }
    // A job stored before tags has no files of its own to hand to another job; resumed under its
    // own id, it goes on as it was stored.
    if (old.id != job.id && !is_file_tag(old.file_tag)) continue;
    // Nor has one whose run finished (its end could not be written): the link is downloaded afresh.
    if (old.id != job.id && finished_file(old)) continue;
    std::vector<std::string> destinations = old.destinations;
    for (const auto& d : stored.destinations)
      if (std::find(destinations.begin(), destinations.end(), d) == destinations.end()) destinations.push_back(d);
    stored.destinations = std::move(destinations);
    if (!stored.last_destination) stored.last_destination = old.last_destination;
    stored.file_tag = old.file_tag;
    resumed = true;
  }
  if (!resumed) {
    auto folder = fs::path_from(job.output_dir);
    auto held = [&](const std::string& tag) {
      return std::any_of(jobs.begin(), jobs.end(), [&](const ResumableJob& j) { return j.file_tag == tag; }) ||
             tag_in_folder(folder, tag);
    };
    do stored.file_tag = new_file_tag();
    while (held(stored.file_tag));
  }
  std::erase_if(jobs, [&](const ResumableJob& j) {
    return j.url == job.url && j.output_dir == job.output_dir &&
           std::find(running.begin(), running.end(), j.id) == running.end();
  });
  jobs.push_back(stored);
  if (auto r = save(app, jobs); !r) log::warn(log::kResumable, "resumable::save: {}", r.error());
  return stored;
}

std::optional<stdfs::path> finished_file(const ResumableJob& job) {
  StoredNames names{job.output_dir, job.file_tag, job.destinations, job.title, job.is_audio_only, job.download_playlist};
  if (job.last_destination) names.recorded.push_back(*job.last_destination);
  return finished_file(names);
}

bool sweep_away_folders(std::vector<ResumableJob>& jobs, std::uint64_t now,
                        const std::function<bool(const ResumableJob&)>& folder_present) {
  bool changed = false;
  for (auto& j : jobs) {
    const bool present = folder_present(j);
    if (present == !j.folder_away_since) continue;
    changed = true;
    if (present) {
      log::info(log::kResumable, "list_resumable: папка задания {} снова на месте ({})", j.id, j.output_dir);
      j.folder_away_since.reset();
    } else {
      log::info(log::kResumable, "list_resumable: папки задания {} нет ({}) — ждёт её {} дней", j.id, j.output_dir,
                kFolderAwayLimit / (24ULL * 60 * 60));
      j.folder_away_since = now;
    }
  }
  auto before = jobs.size();
  std::erase_if(jobs, [&](const ResumableJob& j) {
    // A clock set back counts as no time away.
    if (!j.folder_away_since || now < *j.folder_away_since || now - *j.folder_away_since < kFolderAwayLimit)
      return false;
    log::info(log::kResumable, "resumable::prune_stale: папки задания {} нет с {} ({}) — задание забыто, файлы не тронуты",
              j.id, *j.folder_away_since, j.output_dir);
    return true;
  });
  return changed || jobs.size() != before;
}

namespace {
// The job's output folder is there (links followed).
bool folder_present(const ResumableJob& job) {
  std::error_code ec;
  return stdfs::is_directory(fs::path_from(job.output_dir), ec);
}

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}
}  // namespace

json::Json list_resumable(const AppHandle& app) { return list_resumable(app, now_seconds()); }

json::Json list_resumable(const AppHandle& app, std::uint64_t now) {
  std::lock_guard lock(store_mutex());
  auto jobs = load(app);
  // A job whose folder is away (a drive not plugged in, a share not mounted) stays stored with its
  // partial files and is offered again once the folder is back; one away for a month is let go.
  bool changed = sweep_away_folders(jobs, now, folder_present);
  Json out = Json::array();
  std::erase_if(jobs, [&](const ResumableJob& j) {
    if (j.folder_away_since) return false;
    // A job that runs (in another copy of the application, or in this one under a reloaded page)
    // is not there to resume or forget.
    if (JobLock(app, j.id).busy()) return false;
    // One whose run finished, though its end could not be written, has nothing left to resume.
    if (auto file = finished_file(j)) {
      log::info(log::kResumable, "list_resumable: задание {} уже скачано ({}) — забыто", j.id, fs::path_text(*file));
      changed = true;
      return true;
    }
    out.push_back(to_json(j));
    return false;
  });
  if (changed)
    if (auto r = save(app, jobs); !r) log::warn(log::kResumable, "resumable::prune_stale: {}", r.error());
  return out;
}

void clear_resumable(const AppHandle& app, const std::string& id) {
  std::lock_guard lock(store_mutex());
  // Held while the files go, so that no run of the job starts meanwhile.
  JobLock job_lock(app, id);
  if (job_lock.busy()) {
    log::warn(log::kResumable, "clear_resumable: задание {} выполняется — не трогаю", id);
    return;
  }
  if (auto job = find_job(app, id)) {
    log::info(log::kResumable, "clear_resumable: id={} url={} last_dest={}", id, job->url,
              job->last_destination ? *job->last_destination : std::string("—"));
    cleanup_partials(app, id);
  } else {
    log::debug(log::kResumable, "clear_resumable: id={} (запись не найдена)", id);
  }
  remove(app, id);
}

}  // namespace kx::resumable
