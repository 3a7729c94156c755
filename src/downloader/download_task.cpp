#include "downloader/download_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "app/logger.h"
#include "app/runtime.h"
#include "platform/fs.h"
#include "common/test_hook.h"
#include "common/text.h"
#include "app/managed_states.h"
#include "downloader/download_slot.h"
#include "downloader/errors.h"
#include "downloader/process_helpers.h"
#include "downloader/video_info.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "resumable/owned_files.h"
#include "resumable/resumable.h"

namespace kx::downloader {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr milliseconds kFlagWait{250};
constexpr milliseconds kEndingRunWait{3000};
constexpr const char* kJobBusy =
    "Эта загрузка уже идёт в другом окне приложения. Дождитесь её окончания или закройте то окно.";

TestHook<std::string_view> line_hook;

// Destinations are kept here while yt-dlp runs and stored in one write when the attempt stops short
// (a pause or a cancel), so no output line waits for the disk. What the job owns is known without
// them from the file tag stored before the start.
class TaskSink final : public FoldSink {
 public:
  TaskSink(const AppHandle& app, const std::string& job_id) : app_(app), job_id_(job_id) {}
  void record_destination(const std::string& path) override { destinations_.push_back(path); }
  void emit(const DownloadProgress& p) override { emit_download_progress(app_, p); }
  void store_destinations() {
    resumable::record_destinations(app_, job_id_, destinations_);
    destinations_.clear();
  }

 private:
  const AppHandle& app_;
  const std::string& job_id_;
  std::vector<std::string> destinations_;
};

enum class Ending { Exited, Cancelled, Paused };

struct AttemptEnd {
  Ending ending = Ending::Exited;
  std::optional<platform::ExitStatus> status;  // set when yt-dlp exited on its own
};

// The ending a raised flag asks for; cancel comes before pause.
std::optional<Ending> raised_flag(const TaskInputs& in) {
  if (in.cancel_flag->load()) return Ending::Cancelled;
  if (in.pause_flag->load()) return Ending::Paused;
  return std::nullopt;
}

// Cancel is tested before pause. Returns the ending when a flag is raised (after the kill).
std::optional<Ending> test_flags(const TaskInputs& in, std::uint32_t pid, bool after_close) {
  auto ending = raised_flag(in);
  if (!ending) return std::nullopt;
  if (*ending == Ending::Cancelled) {
    if (after_close) log::info(log::kDownloader, "Отмена запрошена после закрытия stdout, kill pid={}", pid);
    else log::info(log::kDownloader, "Отмена запрошена, убиваем дерево процессов pid={}", pid);
  } else {
    if (after_close) log::info(log::kDownloader, "Пауза запрошена после закрытия stdout, kill pid={}", pid);
    else log::info(log::kDownloader, "Пауза запрошена, убиваем дерево процессов pid={}", pid);
  }
  kill_process_tree(pid);
  return ending;
}

// Reads both streams line by line until they close and yt-dlp exits, or a flag ends the attempt.
AttemptEnd read_attempt(const TaskInputs& in, platform::Child& child, std::uint32_t pid, AttemptFold& fold,
                        FoldSink& sink) {
  std::string pending[2];  // unfinished line of stdout, stderr
  std::minstd_rand coin(pid);
  auto handle = [&](int stream, std::string_view bytes) {
    auto line = decode_line(bytes);
    if (stream == 0) {
      line_hook(line);
      fold.on_stdout(line, sink);
    } else {
      // Errors reach the page: yt-dlp may repeat the proxy address, never its password.
      fold.on_stderr(without_proxy_password(line, in.proxy_file.get()));
    }
  };
  // The 250 ms wait restarts after every line; the flags are tested only when it runs out.
  auto deadline = Clock::now() + kFlagWait;
  while (!child.output_closed()) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (auto e = test_flags(in, pid, false)) return {*e, std::nullopt};
      deadline = Clock::now() + kFlagWait;
      continue;
    }
    auto chunks = child.read(std::chrono::ceil<milliseconds>(deadline - now));
    // Both streams ready at once: neither is favoured.
    if (chunks.size() == 2 && (coin() & 1)) std::swap(chunks[0], chunks[1]);
    for (auto& chunk : chunks) {
      int stream = chunk.stream == platform::Stream::Stdout ? 0 : 1;
      std::string& buf = pending[stream];
      std::size_t from = buf.size();
      buf += chunk.data;
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', from)) != std::string::npos; from = start) {
        handle(stream, std::string_view(buf).substr(start, nl + 1 - start));
        start = nl + 1;
        deadline = Clock::now() + kFlagWait;
      }
      buf.erase(0, start);
    }
    if (child.output_closed()) {
      // A last line without a line feed is still a line.
      int order = (coin() & 1) ? 1 : 0;
      for (int k = 0; k < 2; ++k) {
        int stream = k ^ order;
        if (!pending[stream].empty()) handle(stream, pending[stream]);
        pending[stream].clear();
      }
    }
  }
  // Both streams closed: the exit, or the flags every 250 ms.
  deadline = Clock::now() + kFlagWait;
  for (;;) {
    if (auto st = child.try_wait()) {
      // Failed while a flag was up: the tree was ended for it (quitting ends it itself). A killed
      // tree has no exit code on Linux and code 1 on Windows, like a failure of its own.
      if (!st->success())
        if (auto e = raised_flag(in)) return {*e, std::nullopt};
      return {Ending::Exited, *st};
    }
    if (Clock::now() >= deadline) {
      if (auto e = test_flags(in, pid, true)) return {*e, std::nullopt};
      deadline = Clock::now() + kFlagWait;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
}

bool starts_with_error(const std::string& status) { return status.rfind("error", 0) == 0; }

// How every run ends: log, forget the job, free the slot, tell the page. The slot is free before
// the page hears of the end, so it may start the next download at once; the event goes out before
// the job's removal reaches the disk.
void finish(const TaskInputs& in, const DownloadProgress& payload) {
  log::info(log::kDownloader, "Загрузка завершена: status={}", payload.status);
  resumable::remove_ended(in.app, in.job_id, [&] {
    clear_active_download(in.app, in.job_id);
    emit_download_progress(in.app, payload);
  });
}

// An attempt that could not start reading ends here at once.
void finish_early(const TaskInputs& in, std::string status) {
  DownloadProgress p;
  p.job_id = in.job_id;
  p.status = std::move(status);
  finish(in, p);
}

// A finished run's files take their final names; the paths it reported follow them.
void name_outputs(const TaskInputs& in, AttemptFold& fold) {
  if (in.file_tag.empty()) return;
  auto renames = resumable::untag(in.output_folder, in.file_tag, resumable::names_held_by_others(in.app, in.job_id));
  if (fold.file_path) fold.file_path = resumable::renamed_path(*fold.file_path, renames);
  for (auto& p : fold.final_paths) p = resumable::renamed_path(p, renames);
}

// What the job's runs wrote: the files carrying its tag, or for a job stored before tags the
// partial files around the destinations it recorded.
void remove_job_files(const TaskInputs& in) {
  if (!in.file_tag.empty()) resumable::remove_tagged(in.output_folder, in.file_tag);
  else resumable::cleanup_partials(in.app, in.job_id);
}

void final_step(const TaskInputs& in, AttemptFold& fold) {
  // A run that failed leaves nothing behind but the whole files it finished (a playlist's entries,
  // this run's or an earlier run's of the job), which are the user's; the job is forgotten with it.
  if (fold.status == "done" || !fold.final_paths.empty() || resumable::tags_a_folder(in.output_folder, in.file_tag))
    name_outputs(in, fold);
  else if (!in.file_tag.empty())
    remove_job_files(in);
  DownloadProgress p;
  p.job_id = in.job_id;
  if (fold.status == "done") {
    p.percent = 100;
    p.total = !fold.final_paths.empty() ? files_size_label(fold.final_paths, fold.last_total)
                                        : file_size_label(fold.file_path, fold.last_total);
    auto count = static_cast<std::uint32_t>(fold.final_paths.size());
    p.file_count = count > 0 ? count : (fold.file_path ? 1u : 0u);
  } else {
    p.percent = fold.last_progress.percent;
    p.total = fold.last_total;
  }
  p.downloaded = fold.last_progress.downloaded;
  p.status = fold.status;
  p.file_path = fold.file_path;
  if (fold.playlist) {
    p.playlist_index = fold.playlist->first;
    p.playlist_total = fold.playlist->second;
  }
  finish(in, p);
}

void cancel_ending(const TaskInputs& in, platform::Child& child, const AttemptFold& fold) {
  (void)child.wait();
  remove_job_files(in);
  resumable::remove(in.app, in.job_id);
  clear_active_download(in.app, in.job_id);
  DownloadProgress p = fold.last_progress;
  p.status = "cancelled";
  p.file_path.reset();
  emit_download_progress(in.app, p);
}

void pause_ending(const TaskInputs& in, platform::Child& child, const AttemptFold& fold) {
  (void)child.wait();
  clear_active_download(in.app, in.job_id);
  DownloadProgress p = fold.last_progress;
  p.status = "paused";
  p.file_path = fold.current_destination;
  p.playlist_index.reset();
  p.playlist_total.reset();
  if (fold.playlist) {
    p.playlist_index = fold.playlist->first;
    p.playlist_total = fold.playlist->second;
  }
  emit_download_progress(in.app, p);
}

// One run of a job at a time, across every running copy of the application, so that its partial
// files are never written by two yt-dlp at once. The lock lives in the data folder under a name
// made from the job id (any text); the system lets go of it when the application dies.
class JobLock {
 public:
  enum class Outcome { Held, Busy, Unavailable };

  // An earlier run that is ending still holds the lock (its tree ends on its own when the
  // application that ran it died): it is waited for a moment.
  JobLock(const AppHandle& app, const std::string& job_id) {
    auto dir = app.own_data_dir("locks");
    if (!dir) {
      log::warn(log::kDownloader, "Блокировка задания недоступна: {}", dir.error());
      return;
    }
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : job_id) hash = (hash ^ c) * 1099511628211ull;
    path_ = *dir / fmt::format("job-{:016x}.lock", hash);
    auto taken = platform::FileLock::try_take(path_);
    for (auto until = Clock::now() + kEndingRunWait; taken && !*taken && Clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(20));
      taken = platform::FileLock::try_take(path_);
    }
    if (!taken) log::warn(log::kDownloader, "Блокировка задания недоступна: {}", taken.error());
    else if (!*taken) outcome_ = Outcome::Busy;
    else {
      lock_ = std::move(*taken);
      outcome_ = Outcome::Held;
    }
  }
  // No lock file is left behind.
  ~JobLock() {
    if (lock_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  Outcome outcome() const { return outcome_; }
  const platform::FileLock* file_lock() const { return lock_.get(); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<platform::FileLock> lock_;
  Outcome outcome_ = Outcome::Unavailable;
};

// The job runs elsewhere: this call ends without touching the job or its files.
void refuse_busy(const TaskInputs& in) {
  log::warn(log::kDownloader, "Задание {} уже выполняется другим процессом приложения", in.job_id);
  clear_active_download(in.app, in.job_id);
  DownloadProgress p;
  p.job_id = in.job_id;
  p.status = std::string("error: ") + kJobBusy;
  emit_download_progress(in.app, p);
}

}  // namespace

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress) {
  app.emit("download-progress", progress.to_json());
}

std::string files_size_label(const std::vector<std::string>& paths, const std::string& fallback) {
  std::uint64_t sum = 0;
  bool counted = false;
  for (const auto& p : paths) {
    std::error_code ec;
    auto path = fs::path_from(p);
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) continue;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) continue;
    sum = size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + size;
    counted = true;
  }
  return counted ? text::format_bytes(sum) : fallback;
}

std::string file_size_label(const std::optional<std::string>& path, const std::string& fallback) {
  if (!path) return fallback;
  std::error_code ec;
  auto p = fs::path_from(*path);
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st)) return fallback;
  // The size the file system reports for the entry, whatever kind it is (a folder: 0 here).
  std::uint64_t size = std::filesystem::is_regular_file(st) ? std::filesystem::file_size(p, ec) : 0;
  if (ec) return fallback;
  return text::format_bytes(size);
}

void run_download_task(const TaskInputs& in) {
  auto job_lock = std::make_shared<JobLock>(in.app, in.job_id);
  if (job_lock->outcome() == JobLock::Outcome::Busy) {
    refuse_busy(in);
    return;
  }
  // Held by the slot from here on and let go with it by whichever ending empties it; held here
  // to the end when the slot is not the job's. Each attempt's tree holds it too.
  std::weak_ptr<JobLock> tree_lock = job_lock;
  if (job_lock->outcome() != JobLock::Outcome::Held || keep_job_lock_with_slot(in.app, in.job_id, job_lock))
    job_lock.reset();
  else
    log::warn(log::kDownloader, "Слот загрузки занят не заданием {}", in.job_id);
  std::vector<std::string> extra;
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> cmdline = in.args;
    cmdline.insert(cmdline.end(), extra.begin(), extra.end());
    // "--" first, so that a link beginning with "-" is never read as an option.
    cmdline.push_back("--");
    cmdline.push_back(in.url);
    log::info(log::kDownloader, "yt-dlp attempt #{}", attempt);
    log::debug(log::kDownloader, "yt-dlp args (attempt {}): {}", attempt, fmt::join(cmdline, ", "));

    auto cmd = hidden_command(in.app, in.yt_dlp);
    cmd.args = std::move(cmdline);
    cmd.pipe_stdout = true;
    cmd.pipe_stderr = true;
    auto held = tree_lock.lock();
    cmd.held_by_tree = held ? held->file_lock() : nullptr;
    auto spawned = platform::Child::spawn(cmd);
    held.reset();
    if (!spawned) {
      log::error(log::kDownloader, "Не удалось запустить yt-dlp: {}", spawned.error());
      finish_early(in, "error: Не удалось запустить yt-dlp: " + spawned.error());
      return;
    }
    std::unique_ptr<platform::Child> child = std::move(*spawned);
    const std::uint32_t pid = child->pid();
    if (pid == 0) {
      log::error(log::kDownloader, "Процесс yt-dlp не имеет PID");
      finish_early(in, "error: yt-dlp процесс без PID");
      return;
    }
    set_download_pid(in.app, in.job_id, pid);

    AttemptFold fold(in.job_id, in.audio_only, in.format_id);
    TaskSink sink(in.app, in.job_id);
    AttemptEnd end = read_attempt(in, *child, pid, fold, sink);
    if (end.ending == Ending::Cancelled) {
      sink.store_destinations();
      cancel_ending(in, *child, fold);
      return;
    }
    if (end.ending == Ending::Paused) {
      sink.store_destinations();
      pause_ending(in, *child, fold);
      return;
    }

    const platform::ExitStatus& st = *end.status;
    if (st.success()) {
      if (!starts_with_error(fold.status)) fold.status = "done";
    } else if (!starts_with_error(fold.status)) {
      if (!text::is_blank(fold.error_tail)) {
        fold.status = "error: " + classify_yt_dlp_error(fold.error_tail);
      } else {
        // A child ended by a signal has no exit code: it counts as -1.
        fold.status = "error: Процесс завершился с кодом " + std::to_string(st.code.value_or(-1));
      }
    }
    log::info(log::kDownloader, "Attempt #{}: status={}", attempt, fold.status);

    if (attempt == 1 && is_youtube_url(in.url) && is_retriable_error(fold.status)) {
      log::warn(log::kDownloader,
                "Первая попытка упала с retriable-ошибкой — повторяем с альтернативными player_client. Ошибка: {}",
                fold.status);
      extra = {"--extractor-args", kYoutubeExtractorArgs};
      continue;
    }
    final_step(in, fold);
    return;
  }
}

void run_download_task_guarded(const TaskInputs& in) {
  std::string message;
  try {
    run_download_task(in);
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "неизвестная паника";
  }
  log::error(log::kDownloader, "Паника в фоне download-задачи: {}", message);
  clear_active_download(in.app, in.job_id);
  DownloadProgress p;
  p.job_id = in.job_id;
  p.status = "error: Внутренняя ошибка скачивания (паника): " + message +
             ". Подробности в логах (меню → Открыть папку логов).";
  emit_download_progress(in.app, p);
}

void spawn_download_task(TaskInputs in) {
  auto slot_guard = std::make_shared<DownloadSlotGuard>(in.app, in.job_id);
  auto inputs = std::make_shared<TaskInputs>(std::move(in));
  // The guard frees the slot only when a runtime that shuts down drops the task before it ran. A
  // task that runs frees the slot itself at its end, and the slot may by then be the same job's
  // next run (resumed the moment the end was heard), which must keep it.
  inputs->app.runtime().spawn([inputs, slot_guard]() mutable {
    slot_guard->disarm();
    slot_guard.reset();
    run_download_task_guarded(*inputs);
  });
}

namespace testing {
void set_line_hook(std::function<void(std::string_view line)> hook) { line_hook.set(std::move(hook)); }
}  // namespace testing

}  // namespace kx::downloader
