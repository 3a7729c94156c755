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
#include "downloader/proxy_file.h"
#include "downloader/run_files.h"
#include "downloader/run_end.h"
#include "downloader/tool_lines.h"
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
  ToolLines lines[2] = {ToolLines("yt-dlp stdout"), ToolLines("yt-dlp stderr")};
  std::minstd_rand coin(pid);
  auto handle = [&](int stream, std::string_view bytes) {
    auto line = decode_line(bytes);
    if (stream == 0) {
      line_hook(line);
      fold.on_stdout(line, sink);
    } else {
      // Errors reach the page: yt-dlp may repeat the proxy address, never its password.
      fold.on_stderr(mask_proxy_password(line, in.run_inputs.proxy.value_or("")));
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
      lines[stream].feed(chunk.data, [&](std::string_view line) {
        handle(stream, line);
        deadline = Clock::now() + kFlagWait;
      });
    }
    if (child.output_closed()) {
      // A last line without a line feed is still a line.
      int order = (coin() & 1) ? 1 : 0;
      for (int k = 0; k < 2; ++k) {
        int stream = k ^ order;
        lines[stream].finish([&](std::string_view line) { handle(stream, line); });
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

// What the run saw, for the plan of its end.
RunSeen seen_by(const TaskInputs& in, Ending ending, std::string status, bool exited_cleanly, const AttemptFold* fold,
                const TaskSink* sink) {
  RunSeen seen;
  seen.job_id = in.job_id;
  seen.ending = ending;
  seen.status = std::move(status);
  seen.exited_cleanly = exited_cleanly;
  seen.audio_only = in.audio_only;
  seen.tag = in.file_tag;
  seen.folder = in.output_folder;
  seen.last_progress.job_id = in.job_id;
  if (!fold) return seen;
  seen.final_paths = fold->final_paths;
  seen.file_path = fold->file_path;
  seen.current_destination = fold->current_destination;
  // The entry it was on: the stream under way, or the file it named last (streams found complete on
  // disk are announced by no download).
  seen.unfinished_entry = fold->current_destination ? fold->current_destination : sink->last_recorded();
  seen.playlist = fold->playlist;
  seen.last_progress = fold->last_progress;
  seen.last_total = fold->last_total;
  return seen;
}

// Carries out the plan of the run's end, relative to the job's folder opened once: the files, the
// job's record, the slot, the final event. The slot is free before the page hears of the end, so it
// may start the next download at once; the event goes out before the job's removal reaches the disk.
void end_run(const TaskInputs& in, RunSeen seen, TaskSink* sink) {
  resumable::JobFolder folder(in.output_folder, in.file_tag);
  seen.listing = folder.listing();
  const RunPlan plan = plan_run_end(seen);
  for (auto& w : plan.warnings) log::warn(log::kDownloader, "{}", w);
  // Kept for the same link to continue: the record names what the run wrote.
  if (plan.keep_job && sink) sink->store_destinations();
  auto renames = folder.apply(plan.files);
  const DownloadProgress event =
      renames == plan.files.renames ? plan.event : final_event(seen, plan.end, plan.status, renames);
  if (plan.end != RunEnd::Paused && seen.ending != Ending::Cancelled)
    log::info(log::kDownloader, "Загрузка завершена: status={}", event.status);
  auto announce = [&] {
    clear_active_download(in.app, in.job_id);
    emit_download_progress(in.app, event);
  };
  if (!plan.keep_job) resumable::remove_ended(in.app, in.job_id, announce);
  else announce();
}

// An attempt that could not start reading ends here at once.
void finish_early(const TaskInputs& in, std::string status) {
  end_run(in, seen_by(in, Ending::NotStarted, std::move(status), false, nullptr, nullptr), nullptr);
}

// What no run can continue goes before this one starts: yt-dlp would take an MP3 half-written by a
// run that was killed for one already made.
void clear_half_results(const TaskInputs& in) {
  if (in.file_tag.empty()) return;
  resumable::JobFolder folder(in.output_folder, in.file_tag);
  auto plan = plan_before_run(folder.listing(), in.file_tag, in.output_folder, in.audio_only);
  for (auto& name : plan.deletions)
    log::info(log::kDownloader, "Недоделанный результат {} удалён перед продолжением", name);
  folder.apply(plan);
}

// The job runs elsewhere: this call ends without touching the job or its files.
void refuse_busy(const TaskInputs& in) {
  log::warn(log::kDownloader, "Задание {} уже выполняется другим процессом приложения", in.job_id);
  clear_active_download(in.app, in.job_id);
  emit_download_progress(in.app, error_event(in.job_id, std::string("error: ") + kJobBusy));
}

}  // namespace

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress) {
  app.emit("download-progress", progress.to_json());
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
  clear_half_results(in);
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
    // The attempt's own files, named after the job's lock; gone with its tree.
    auto files = RunFiles::make(in.app, held ? held->name() : std::string(), in.run_inputs);
    if (!files) {
      log::error(log::kDownloader, "{}", files.error());
      finish_early(in, "error: " + files.error());
      return;
    }
    if (*files) (*files)->hand_to(cmd);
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
    if (end.ending != Ending::Exited) {
      (void)child->wait();
      sink.store_destinations();
      end_run(in, seen_by(in, end.ending, fold.status, false, &fold, &sink), &sink);
      return;
    }

    const platform::ExitStatus& st = *end.status;
    const bool exited_cleanly = st.success() && !is_error_status(fold.status);
    if (st.success()) {
      if (!is_error_status(fold.status)) fold.status = "done";
    } else if (!is_error_status(fold.status)) {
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
    end_run(in, seen_by(in, Ending::Exited, fold.status, exited_cleanly, &fold, &sink), &sink);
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
  emit_download_progress(in.app, error_event(in.job_id, "error: Внутренняя ошибка скачивания (паника): " + message +
                                                            ". Подробности в логах (меню → Открыть папку логов)."));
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
