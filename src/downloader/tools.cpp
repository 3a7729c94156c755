#include "downloader/tools.h"

#include "app/logger.h"
#include "platform/fs.h"
#include "common/text.h"
#include "config/runtime_config.h"
#include "platform/paths.h"

namespace kx::downloader {
namespace {

std::optional<std::filesystem::path> shipped(const std::string& stem) {
  auto dir = platform::executable_dir();
  if (!dir) return std::nullopt;
  auto p = *dir / platform::tool_file_name(stem);
  if (fs::is_executable_file(p)) return p;
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> bin_dir(const AppHandle& app) {
  return app.own_data_dir("bin");
}

std::optional<DownloadedYtDlp> downloaded_yt_dlp(const AppHandle& app) {
  auto dir = bin_dir(app);
  if (!dir) return std::nullopt;
  auto exe = *dir / platform::tool_file_name("yt-dlp");
  if (!fs::is_executable_file(exe)) return std::nullopt;
  auto data = fs::read_file(*dir / "version.txt");
  if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
  auto version = text::trim(*data);
  if (version.empty()) return std::nullopt;
  return DownloadedYtDlp{exe, version};
}

Result<std::filesystem::path> resolve_yt_dlp_path(const AppHandle& app) {
  auto cfg = config::load_runtime_config(app);
  if (auto p = config::configured_yt_dlp(cfg)) {
    log::debug(log::kDownloader, "Используем custom yt-dlp ({})", fs::path_text(*p));
    return *p;
  }
  if (auto d = downloaded_yt_dlp(app)) {
    log::debug(log::kDownloader, "Используем скачанный yt-dlp {} ({})", d->version, fs::path_text(d->exe));
    return d->exe;
  }
  if (auto p = shipped("yt-dlp")) {
    log::debug(log::kDownloader, "Используем bundled yt-dlp ({})", fs::path_text(*p));
    return *p;
  }
  return Err(kYtDlpNotFound);
}

std::optional<std::filesystem::path> resolve_ffmpeg_path(const AppHandle& app) {
  auto cfg = config::load_runtime_config(app);
  if (auto p = config::configured_ffmpeg(cfg)) {
    log::debug(log::kDownloader, "Используем custom ffmpeg ({})", fs::path_text(*p));
    return p;
  }
  return shipped("ffmpeg");
}

}  // namespace kx::downloader
