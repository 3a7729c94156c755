/*
 * Joins the updater to the running application: one call tells the page whether a newer release
 * exists, the other downloads, verifies and starts its installer. Both hold the same state lock
 * from start to finish, so a check waits while an install is under way. Each call builds its own
 * Updater from the app's services and asks for the manifest again; no release is carried over from
 * a check to an install. During an install, progress events go through the stages downloading,
 * verifying, verified and installing.
 */
#include "app_updater/app_update.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "app/identity.h"
#include "app/logger.h"
#include "app/managed_states.h"

namespace kx::app_updater {
namespace {

// Endpoint, key and CA file come from the app's services and only the limits from the options; the
// target platform keeps its default.
Result<Updater> build_updater(const AppHandle& app, const AppUpdateOptions& options) {
  UpdaterSettings s;
  s.endpoint = app.services().release_endpoint;
  s.pubkey = app.services().updater_pubkey;
  s.current_version = std::string(identity::kVersion);
  s.extra_ca_file = app.services().ca_bundle;
  s.manifest_limits = options.manifest_limits;
  s.download_limits = options.download_limits;
  return Updater::build(std::move(s));
}

}  // namespace

void emit_app_update_progress(const AppHandle& app, std::string_view stage, std::uint64_t downloaded,
                              std::optional<std::uint64_t> total) {
  json::Json p;
  p["stage"] = std::string(stage);
  p["downloaded"] = downloaded;
  // An unknown total is sent as null, so the key is present in every event.
  p["total"] = total ? json::Json(*total) : json::Json(nullptr);
  app.emit("app-update-progress", p);
}

Result<json::Json> check_app_update(const AppHandle& app, const AppUpdateOptions& options) {
  std::lock_guard lock(app.app_update_state().lock);
  auto updater = build_updater(app, options);
  if (!updater) {
    log::warn(log::kAppUpdater, "Updater is unavailable: {}", updater.error());
    return Err("updater unavailable: " + updater.error());
  }
  auto release = updater->check();
  if (!release) {
    log::warn(log::kAppUpdater, "Application update check failed: {}", release.error());
    return Err("update check failed: " + release.error());
  }
  json::Json info;
  info["available"] = release->has_value();
  info["current_version"] = std::string(identity::kVersion);
  // `release` is a Result around an optional: one star reaches the optional, two the Release.
  // Without a newer release both `new_version` and `body` are null; `body` is also null when the
  // manifest has no notes.
  info["new_version"] = *release ? json::Json((*release)->version) : json::Json(nullptr);
  info["body"] = *release && (*release)->notes ? json::Json(*(*release)->notes) : json::Json(nullptr);
  return info;
}

Result<void> install_app_update(const AppHandle& app, const AppUpdateOptions& options) {
  // Held to the end: on success the process ends with it.
  std::lock_guard lock(app.app_update_state().lock);
  auto updater = build_updater(app, options);
  if (!updater) {
    log::error(log::kAppUpdater, "Updater is unavailable: {}", updater.error());
    return Err("updater unavailable: " + updater.error());
  }
  // The page's earlier answer is not trusted: the release installed is the one found now.
  auto found = updater->check();
  if (!found) {
    log::error(log::kAppUpdater, "Update re-check failed before installation: {}", found.error());
    return Err("update re-check failed: " + found.error());
  }
  // The check itself succeeded here; an empty optional means that the manifest offers nothing
  // newer.
  if (!*found) return Err("update is no longer available");
  const Release& release = **found;
  log::info(log::kAppUpdater, "Installing application update {} -> {}", identity::kVersion, release.version);

  emit_app_update_progress(app, "downloading", 0, std::nullopt);
  std::atomic<std::uint64_t> counter{0};
  auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    // fetch_add returns the value before the addition, so the sum is formed again here: after 1000
    // bytes a piece of 500 reports 1500. The sum stops at the largest 64-bit value instead of
    // wrapping.
    auto before = counter.fetch_add(length);
    auto sum = before > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max()
                                                                           : before + length;
    emit_app_update_progress(app, "downloading", sum, total);
  };
  // Runs after the last piece and before the signature check, so the counter already holds the
  // whole length.
  auto on_done = [&] { emit_app_update_progress(app, "verifying", counter.load(), std::nullopt); };
  auto body = updater->download(release, on_chunk, on_done);
  if (!body) {
    log::error(log::kAppUpdater, "Update download or signature verification failed: {}", body.error());
    return Err("update download or verification failed: " + body.error());
  }
  // The length is now known from the body itself, so it serves as both the amount and the total,
  // even if the server announced none.
  emit_app_update_progress(app, "verified", body->size(), body->size());
  emit_app_update_progress(app, "installing", body->size(), body->size());
  if (auto installed = updater->install(release, *body, options.hooks); !installed) {
    log::error(log::kAppUpdater, "Update installer launch failed: {}", installed.error());
    return Err("update installation failed: " + installed.error());
  }
  // Reached only when the exit hook returns, as a hook that keeps the process alive does.
  return {};
}

}  // namespace kx::app_updater
