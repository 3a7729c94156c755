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
#include "downloader/run_end.h"
#include "downloader/video_info.h"
#include "platform/process.h"
#include "resumable/job_lock.h"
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
// (a pause, a cancel, a failure that leaves files to continue), so no output line waits for the disk. What the job owns is known without
// them from the file tag stored before the start.
class TaskSink final : public FoldSink {
 public:
  TaskSink(const AppHandle& app, const std::string& job_id) : app_(app), job_id_(job_id) {}
  void record_destination(const std::string& path) override {
    destinations_.push_back(path);
    last_recorded_ = path;
  }
  // The file the run named last: one of the entry under way, when the fold has no destination for it
  // (streams found complete on disk are announced by no download).
  const std::optional<std::string>& last_recorded() const { return last_recorded_; }
  void emit(const DownloadProgress& p) override { emit_download_progress(app_, p); }
  void store_destinations() {
    resumable::record_destinations(app_, job_id_, destinations_);
    destinations_.clear();
  }

 private:
  const AppHandle& app_;
  const std::string& job_id_;
  std::vector<std::string> destinations_;
  std::optional<std::string> last_recorded_;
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

// How every run ends: log, forget the job (unless its files are left to continue), free the slot,
// tell the page. The slot is free before the page hears of the end, so it may start the next
// download at once; the event goes out before the job's removal reaches the disk.
void finish(const TaskInputs& in, const DownloadProgress& payload, bool forget_job = true) {
  log::info(log::kDownloader, "Загрузка завершена: status={}", payload.status);
  auto announce = [&] {
    clear_active_download(in.app, in.job_id);
    emit_download_progress(in.app, payload);
  };
  if (forget_job) resumable::remove_ended(in.app, in.job_id, announce);
  else announce();
}

// An attempt that could not start reading ends here at once.
void finish_early(const TaskInputs& in, std::string status) {
  DownloadProgress p;
  p.job_id = in.job_id;
  p.status = std::move(status);
  finish(in, p);
}

// What the run knew of the job's files: those in their place, and the entry it was on (for a link
// of one video that never reached its place, all of them).
// Only paths that are there count: with --ignore-errors yt-dlp reports a merge's target in its
// place even when the merge failed, and then the streams are what a new run continues.
resumable::RunFiles run_files(const AttemptFold& fold, const TaskSink& sink) {
  resumable::RunFiles files;
  for (const auto& p : fold.final_paths)
    if (fs::is_regular_file(fs::path_from(p))) files.finished.push_back(p);
  files.unfinished_entry = fold.current_destination ? fold.current_destination : sink.last_recorded();
  files.only_entry_unfinished = (!fold.playlist || fold.playlist->second <= 1) && files.finished.empty();
  return files;
}

// What the run saw at its end, for the decision of what stays.
RunSeen seen_by(const TaskInputs& in, const AttemptFold& fold, const resumable::RunFiles& files, bool cancelled,
                bool exited_cleanly) {
  RunSeen seen;
  seen.cancelled = cancelled;
  seen.exited_cleanly = exited_cleanly;
  if (fold.playlist) seen.entries = fold.playlist->second;
  seen.finished = static_cast<decltype(seen.finished)>(files.finished.size());
  // A job stored before tags has no files of its own to tell apart.
  seen.unfinished_left = !in.file_tag.empty() && resumable::has_unfinished(in.output_folder, in.file_tag, files);
  return seen;
}

// Carries out the decision on the job's files: unfinished ones go, whole ones take their final
// names (the paths the run reported follow them), or everything stays for the same link to continue.
void keep_or_delete(const TaskInputs& in, AttemptFold& fold, RunEnd end, resumable::RunFiles files) {
  if (end == RunEnd::Continue) return;
  if (in.file_tag.empty()) {
    // A job stored before tags: only a cancel deletes, the partial files around its destinations.
    if (end == RunEnd::Cancelled) resumable::cleanup_partials(in.app, in.job_id);
    return;
  }
  if (end == RunEnd::Done) files = {files.finished, std::nullopt, false};
  auto renames = resumable::settle(in.output_folder, in.file_tag, resumable::names_held_by_others(in.app, in.job_id),
                                   files);
  if (fold.file_path) fold.file_path = resumable::renamed_path(*fold.file_path, renames);
  for (auto& p : fold.final_paths) p = resumable::renamed_path(p, renames);
}

void final_step(const TaskInputs& in, AttemptFold& fold, TaskSink& sink, bool exited_cleanly) {
  resumable::RunFiles files = run_files(fold, sink);
  const RunEnd end = decide_run_end(seen_by(in, fold, files, false, exited_cleanly));
  if (end == RunEnd::Done && fold.status != "done") {
    log::warn(log::kDownloader, "Файл скачан целиком, но не всё удалось добавить в него: {}", fold.status);
    fold.status = "done";
  }
  // Kept for the same link to continue: the record names what the run wrote.
  if (end == RunEnd::Continue) sink.store_destinations();
  keep_or_delete(in, fold, end, std::move(files));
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
  finish(in, p, end != RunEnd::Continue);
}

void cancel_ending(const TaskInputs& in, platform::Child& child, AttemptFold& fold, const TaskSink& sink) {
  (void)child.wait();
  resumable::RunFiles files = run_files(fold, sink);
  // Decided before the files are handed over: an argument list may move them first.
  auto decided = decide_run_end(seen_by(in, fold, files, true, false));
  keep_or_delete(in, fold, decided, std::move(files));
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
  using resumable::JobLock;
  auto job_lock = std::make_shared<JobLock>(in.app, in.job_id, kEndingRunWait);
  if (job_lock->busy()) {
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

    AttemptFold fold(in.job_id, in.audio_only, in.format_id, in.run_marker);
    TaskSink sink(in.app, in.job_id);
    AttemptEnd end = read_attempt(in, *child, pid, fold, sink);
    if (end.ending == Ending::Cancelled) {
      sink.store_destinations();
      cancel_ending(in, *child, fold, sink);
      return;
    }
    if (end.ending == Ending::Paused) {
      sink.store_destinations();
      pause_ending(in, *child, fold);
      return;
    }

    const platform::ExitStatus& st = *end.status;
    const bool exited_cleanly = st.success() && !starts_with_error(fold.status);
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
    final_step(in, fold, sink, exited_cleanly);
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
