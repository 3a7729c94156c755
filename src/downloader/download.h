#pragma once
// The one background download: the command that checks and starts it, and the flags that stop it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"

namespace kx::downloader {

struct DownloadArgs {
  std::optional<std::string> job_id;
  std::string url;
  std::string format_id;
  std::string output_dir;
  bool is_audio_only = false;
  std::optional<std::string> cookies_browser;
  std::optional<std::string> cookies_file;
  std::optional<bool> download_playlist;
  std::optional<std::string> subtitles_langs;
  std::optional<std::uint32_t> concurrent_fragments;
  std::optional<std::string> proxy;
  std::optional<std::string> title;
};

// Replies the job id once the task has been started.
Result<std::string> download_video(const AppHandle& app, const DownloadArgs& args);
void cancel_download(const AppHandle& app);
void pause_download(const AppHandle& app);

// The pieces, exposed for tests.
// The folder part D of the output template: `outputDir` as received without its trailing
// separators (backslashes, and on this system also its own separator).
std::string output_folder_text(std::string_view output_dir);
// The output folder text made whole: the folder yt-dlp writes into, as its printed paths begin.
std::string whole_folder_text(std::string_view output_dir);
// Text that yt-dlp's output template reproduces unchanged ("%" and "$" escaped).
std::string template_literal(std::string_view text);
// The whole yt-dlp argument list of a download, without the link. A file tag (owned_files.h) goes
// into every name the run writes: after the title, or after a playlist's folder name. The run
// marker (make_run_marker) begins every line the run's own templates print.
std::vector<std::string> build_download_args(const DownloadArgs& args, const std::optional<std::filesystem::path>& ffmpeg,
                                             std::string_view file_tag, std::string_view run_marker);
// The index of the last "-o", or nullopt.
std::optional<std::size_t> find_last_output_flag(const std::vector<std::string>& args);

}  // namespace kx::downloader
