#pragma once
// The one background download: the command that checks and starts it, and the flags that stop it.
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kx::downloader
