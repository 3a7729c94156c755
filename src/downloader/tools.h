#pragma once
// Which yt-dlp and ffmpeg the application runs: the user's choice, then the private yt-dlp copy,
// then the copies shipped beside the executable. Looked up afresh every time.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/app_handle.h"
#include "common/result.h"

namespace kx::downloader {

inline constexpr const char* kYtDlpNotFound = "yt-dlp не найден ни в скачанной папке, ни как bundled sidecar";

Result<std::filesystem::path> resolve_yt_dlp_path(const AppHandle& app);
std::optional<std::filesystem::path> resolve_ffmpeg_path(const AppHandle& app);

struct DownloadedYtDlp {
  std::filesystem::path exe;
  std::string version;
};
// The private copy, only when bin/<yt-dlp> is a regular file and version.txt holds a version.
std::optional<DownloadedYtDlp> downloaded_yt_dlp(const AppHandle& app);
// The folder bin of the data folder, created when missing.
Result<std::filesystem::path> bin_dir(const AppHandle& app);

}  // namespace kx::downloader
