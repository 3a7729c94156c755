#pragma once
// The background task that carries one download from the start of yt-dlp to its single final
// `download-progress` event, and its guarded wrapper.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "downloader/progress.h"
#include "app/logger.h"
#include "downloader/run_files.h"

namespace kx::downloader {

struct TaskInputs {
  AppHandle app;
  std::string job_id;
  std::vector<std::string> args;  // without the link
  std::string url;
  std::filesystem::path yt_dlp;
  bool audio_only = false;
  std::string format_id;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<std::atomic<bool>> pause_flag;
  // The cookies file and proxy the user chose: each attempt hands them to yt-dlp in files of its own
  // (`args` names them), and the proxy's password is masked in the log while the task lives.
  RunInputs run_inputs;
  std::shared_ptr<const log::Secret> proxy_mask;
  std::string file_tag;                 // in the names of the job's files
  std::filesystem::path output_folder;  // where those files are
  std::string run_marker;               // begins the lines of the run's own templates
};

void run_download_task(const TaskInputs& in);
// Runs the task and turns a failure that escapes it into the log line, the freed slot and the
// one error event.
void run_download_task_guarded(const TaskInputs& in);
// Starts the guarded task on the application's runtime; nothing waits for it.
void spawn_download_task(TaskInputs in);

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress);

namespace testing {
// Called by the task with each standard-output line before it is folded; a test throws from it to
// play an unexpected failure inside the task. Empty in the product.
void set_line_hook(std::function<void(std::string_view line)> hook);
}  // namespace testing

}  // namespace kx::downloader
