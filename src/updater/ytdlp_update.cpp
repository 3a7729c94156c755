/*
 * Reports whether a newer yt-dlp release exists, and installs it on request or at start-up. Both
 * installing functions hold the one mutex of the app's update state from the fetch to the end of
 * the installation, so the second caller waits and then fetches the release anew. The check takes
 * no lock and installs nothing.
 */
#include "updater/ytdlp_update.h"

#include <mutex>

#include "app/logger.h"
#include "app/managed_states.h"
#include "config/runtime_config.h"
#include "downloader/tools.h"

namespace kx::updater {

// An equal text is not newer. Fields of unequal width mislead a byte comparison: "2025.9.1" ranks
// above "2025.10.1" because '9' is greater than '1'.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  // std::char_traits<char> compares as unsigned char, i.e. UTF-8 byte order.
  return candidate.compare(current) > 0;
}

Result<json::Json> check_yt_dlp_update(const AppHandle& app, const std::string& sidecar_version) {
  auto release = fetch_latest_ytdlp_release(app);
  if (!release) return Err(release.error());
  auto downloaded = downloader::downloaded_yt_dlp(app);
  // The downloaded copy decides when there is one; the caller's sidecar version counts only
  // without it.
  std::string current = downloaded ? downloaded->version : sidecar_version;
  bool has_update = is_newer_version(release->tag, current);
  log::info(log::kUpdater, "Проверка обновлений yt-dlp: current={} latest={} has_update={}", current, release->tag,
            has_update);
  json::Json reply;
  reply["current"] = current;
  reply["latest"] = release->tag;
  reply["has_update"] = has_update;
  return reply;
}

Result<std::string> update_yt_dlp(const AppHandle& app, const HttpLimits& limits) {
  std::unique_lock lock(app.update_state().lock);
  auto release = fetch_latest_ytdlp_release(app, limits);
  if (!release) return Err(release.error());
  auto tag = release->tag;
  auto installed = install_ytdlp_release(app, *release, limits);
  // The lock covers only the fetch and the installation; the result is handled after its release.
  lock.unlock();
  if (!installed) return Err(installed.error());
  return tag;
}

void startup_ytdlp_auto_update(const AppHandle& app, const HttpLimits& limits) {
  if (config::load_runtime_config(app).disable_auto_update) {
    log::info(log::kLib, "Авто-обновление yt-dlp отключено в настройках");
    return;
  }
  std::unique_lock lock(app.update_state().lock);
  auto release = fetch_latest_ytdlp_release(app, limits);
  if (!release) {
    lock.unlock();
    log::warn(log::kLib, "Авто-проверка yt-dlp не удалась: {} (используем bundled)", release.error());
    return;
  }
  auto downloaded = downloader::downloaded_yt_dlp(app);
  // Without a downloaded copy the release is installed whatever its tag.
  if (downloaded && !is_newer_version(release->tag, downloaded->version)) {
    lock.unlock();
    log::info(log::kLib, "yt-dlp актуален, обновление не требуется");
    return;
  }
  auto tag = release->tag;
  auto installed = install_ytdlp_release(app, *release, limits);
  lock.unlock();
  if (!installed) {
    log::warn(log::kLib, "Авто-проверка yt-dlp не удалась: {} (используем bundled)", installed.error());
    return;
  }
  log::info(log::kLib, "yt-dlp авто-обновлён до {}", tag);
  // Emitted only after a successful installation, with the new tag as payload.
  app.emit("yt-dlp-updated", json::Json(tag));
}

}  // namespace kx::updater
