#include "commands/command_surface.h"

#include <array>
#include <charconv>
#include <filesystem>

#include "commands/args.h"
#include "app/runtime.h"
#include "app_updater/app_update.h"
#include "platform/fs.h"
#include "common/text.h"
#include "config/runtime_config.h"
#include "downloader/download.h"
#include "downloader/system_commands.h"
#include "downloader/video_info.h"
#include "resumable/resumable.h"
#include "updater/ytdlp_update.h"

namespace kx::commands {
namespace {

using json::Json;

constexpr std::array<std::string_view, 20> kCommands = {
    "get_video_info",     "cancel_fetch_info",  "download_video",     "cancel_download",  "pause_download",
    "open_in_explorer",   "open_file",          "get_file_size_label", "tail_log",        "check_yt_dlp_update",
    "update_yt_dlp",      "set_runtime_config", "get_runtime_config", "check_app_update", "install_app_update",
    "clear_resumable",    "list_resumable",     "check_dependencies", "open_logs_folder", "yt_dlp_version",
};

// Decodes an argument into `target` or returns its error text from the caller.
#define KX_ARG(target, expr)                  \
  do {                                        \
    auto kx_arg = (expr);                     \
    if (!kx_arg) return Err(kx_arg.error());  \
    (target) = std::move(*kx_arg);            \
  } while (0)

Result<Json> ok_null(Result<void> r) {
  if (!r) return Err(r.error());
  return Json(nullptr);
}
template <class T>
Result<Json> ok_value(Result<T> r) {
  if (!r) return Err(r.error());
  return Json(std::move(*r));
}

Result<Json> get_file_size_label(const Json& payload) {
  Args a("get_file_size_label", payload);
  std::string path;
  KX_ARG(path, a.text("path"));
  // A text that names no path (empty, or holding a NUL) has no size either.
  auto size = fs::entry_size(fs::path_from(path));
  if (!size) return Json(nullptr);
  return Json(text::format_bytes(*size));
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<Json> run_command(const AppHandle& app, std::string_view name, const Json& payload,
                         std::optional<std::uint64_t> fetch_number) {
  Args a(name, payload);
  if (name == "get_video_info") {
    downloader::VideoInfoArgs v;
    KX_ARG(v.url, a.text("url"));
    KX_ARG(v.cookies_browser, a.optional_text("cookiesBrowser"));
    KX_ARG(v.cookies_file, a.optional_text("cookiesFile"));
    KX_ARG(v.proxy, a.optional_text("proxy"));
    return downloader::get_video_info(app, v, fetch_number);
  }
  if (name == "cancel_fetch_info") return ok_null(downloader::cancel_fetch_info(app));
  if (name == "download_video") {
    downloader::DownloadArgs d;
    KX_ARG(d.job_id, a.optional_text("jobId"));
    KX_ARG(d.url, a.text("url"));
    KX_ARG(d.format_id, a.text("formatId"));
    KX_ARG(d.output_dir, a.text("outputDir"));
    KX_ARG(d.is_audio_only, a.boolean("isAudioOnly"));
    KX_ARG(d.cookies_browser, a.optional_text("cookiesBrowser"));
    KX_ARG(d.cookies_file, a.optional_text("cookiesFile"));
    KX_ARG(d.download_playlist, a.optional_boolean("downloadPlaylist"));
    KX_ARG(d.subtitles_langs, a.optional_text("subtitlesLangs"));
    KX_ARG(d.concurrent_fragments, a.optional_u32("concurrentFragments"));
    KX_ARG(d.proxy, a.optional_text("proxy"));
    KX_ARG(d.title, a.optional_text("title"));
    return ok_value(downloader::download_video(app, d));
  }
  if (name == "cancel_download") {
    downloader::cancel_download(app);
    return Json(nullptr);
  }
  if (name == "pause_download") {
    downloader::pause_download(app);
    return Json(nullptr);
  }
  if (name == "open_in_explorer") {
    std::string path;
    KX_ARG(path, a.text("path"));
    return ok_null(downloader::open_in_explorer(app, path));
  }
  if (name == "open_file") {
    std::string path;
    KX_ARG(path, a.text("path"));
    return ok_null(downloader::open_file(app, path));
  }
  if (name == "get_file_size_label") return get_file_size_label(payload);
  if (name == "tail_log") {
    std::uint64_t max_lines = 0;
    KX_ARG(max_lines, a.u64("maxLines"));
    return ok_value(downloader::tail_log(app, max_lines));
  }
  if (name == "check_yt_dlp_update") {
    std::string sidecar_version;
    KX_ARG(sidecar_version, a.text("sidecarVersion"));
    return updater::check_yt_dlp_update(app, sidecar_version);
  }
  if (name == "update_yt_dlp") return ok_value(updater::update_yt_dlp(app));
  if (name == "set_runtime_config") {
    Json raw;
    KX_ARG(raw, a.value("config"));
    auto cfg = config::from_json(raw);
    if (!cfg) return Err(a.error("config", cfg.error()));
    return ok_null(config::set_runtime_config(app, *cfg));
  }
  if (name == "get_runtime_config") return config::get_runtime_config(app);
  if (name == "check_app_update") return app_updater::check_app_update(app);
  if (name == "install_app_update") return ok_null(app_updater::install_app_update(app));
  if (name == "clear_resumable") {
    std::string id;
    KX_ARG(id, a.text("id"));
    resumable::clear_resumable(app, id);
    return Json(nullptr);
  }
  if (name == "list_resumable") return resumable::list_resumable(app);
  if (name == "check_dependencies") return downloader::check_dependencies(app);
  if (name == "open_logs_folder") return ok_value(downloader::open_logs_folder(app));
  if (name == "yt_dlp_version") return ok_value(downloader::yt_dlp_version(app));
  return Err(command_not_found(name));
}

bool CommandSurface::handle(std::string_view name, Json args, Reply reply) const {
  bool known = false;
  for (auto c : kCommands) known = known || c == name;
  if (!known) return false;
  if (name == "get_file_size_label") {
    reply(get_file_size_label(args));
    return true;
  }
  // Tasks may begin in any order; the newer fetch is the one dispatched later.
  std::optional<std::uint64_t> fetch_number;
  if (name == "get_video_info") fetch_number = downloader::take_fetch_number(app_);
  app_.runtime().spawn([app = app_, name = std::string(name), args = std::move(args), reply = std::move(reply),
                        fetch_number] {
    Result<Json> result = Err("");
    try {
      result = run_command(app, name, args, fetch_number);
    } catch (const std::exception& e) {
      result = Err(std::string("internal error: ") + e.what());
    }
    reply(std::move(result));
  });
  return true;
}

}  // namespace kx::commands
