#pragma once
// Reading a link's metadata and quality options through yt-dlp.
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::downloader {

struct VideoInfoArgs {
  std::string url;
  std::optional<std::string> cookies_browser;
  std::optional<std::string> cookies_file;
  std::optional<std::string> proxy;
};

// Replies the VideoInfo object.
Result<json::Json> get_video_info(const AppHandle& app, const VideoInfoArgs& args);
// Kills the running metadata fetch, if any; replies null.
Result<void> cancel_fetch_info(const AppHandle& app);

}  // namespace kx::downloader
