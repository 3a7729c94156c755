/*
 * Takes the page's calls by name, decodes their arguments and runs the matching command. A static
 * table maps names to handlers; handle looks the name up and, except for one command answered on
 * the spot, spawns a task that goes through run_command and then replies. Fetch numbers are drawn
 * before the task is spawned, so they follow the order of the calls and not the order in which
 * tasks start. Handlers share one signature, and their results reach the page as JSON or as an
 * error text.
 */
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

// Decodes an argument into `target` or returns its error text from the caller.
#define KX_ARG(target, expr)                  \
  do {                                        \
    auto kx_arg = (expr);                     \
    if (!kx_arg) return Err(kx_arg.error());  \
    (target) = std::move(*kx_arg);            \
  } while (0)

// For commands with nothing to return: success becomes a JSON null, and an error text passes
// through unchanged.
Result<Json> ok_null(Result<void> r) {
  if (!r) return Err(r.error());
  return Json(nullptr);
}
// For commands that return a plain value: it is moved into the JSON answer, and an error text
// passes through unchanged.
template <class T>
Result<Json> ok_value(Result<T> r) {
  if (!r) return Err(r.error());
  return Json(std::move(*r));
}

// Kept as a function of its own because handle calls it directly as well as through the table. It
// needs the arguments only, not the application.
Result<Json> get_file_size_label(const Args& a) {
  std::string path;
  KX_ARG(path, a.text("path"));
  // A text that names no path (empty, or holding a NUL) has no size either.
  auto size = fs::entry_size(fs::path_from(path));
  // A path without a size is a normal answer for the page, null, and not a rejection.
  if (!size) return Json(nullptr);
  return Json(text::format_bytes(*size));
}

// One call as a command sees it; `fetch_number` matters to the fetch commands only: the place of a
// get_video_info, or the last fetch a cancel_fetch_info ends.
struct Call {
  // Both references are borrowed from run_command and last only as long as the handler runs; a
  // handler must not keep them for later work.
  const AppHandle& app;
  const Args& args;
  std::optional<std::uint64_t> fetch_number;
};
using Handler = Result<Json> (*)(const Call& c);

// `run` is a plain function pointer, so the lambdas in the table cannot capture anything; what
// they need comes in through Call.
struct Command {
  std::string_view name;
  Handler run;
};

// Every command the page may call, the one list of their names.
const std::array<Command, 20> kCommands = {{
    {"get_video_info",
     [](const Call& c) -> Result<Json> {
       // Arguments are decoded in the order written and the first bad one ends the call, so its
       // key is the one named in the error. The same holds for the other handlers with several
       // arguments.
       downloader::VideoInfoArgs v;
       KX_ARG(v.url, c.args.text("url"));
       KX_ARG(v.cookies_browser, c.args.optional_text("cookiesBrowser"));
       KX_ARG(v.cookies_file, c.args.optional_text("cookiesFile"));
       KX_ARG(v.proxy, c.args.optional_text("proxy"));
       return downloader::get_video_info(c.app, v, c.fetch_number);
     }},
    {"cancel_fetch_info", [](const Call& c) -> Result<Json> { return ok_null(downloader::cancel_fetch_info(c.app, c.fetch_number)); }},
    {"download_video",
     [](const Call& c) -> Result<Json> {
       downloader::DownloadArgs d;
       // An optional argument that is absent or null is passed on as empty; no default is put in
       // its place here.
       KX_ARG(d.job_id, c.args.optional_text("jobId"));
       KX_ARG(d.url, c.args.text("url"));
       KX_ARG(d.format_id, c.args.text("formatId"));
       KX_ARG(d.output_dir, c.args.text("outputDir"));
       KX_ARG(d.is_audio_only, c.args.boolean("isAudioOnly"));
       KX_ARG(d.cookies_browser, c.args.optional_text("cookiesBrowser"));
       KX_ARG(d.cookies_file, c.args.optional_text("cookiesFile"));
       KX_ARG(d.download_playlist, c.args.optional_boolean("downloadPlaylist"));
       KX_ARG(d.subtitles_langs, c.args.optional_text("subtitlesLangs"));
       KX_ARG(d.concurrent_fragments, c.args.optional_u32("concurrentFragments"));
       KX_ARG(d.proxy, c.args.optional_text("proxy"));
       KX_ARG(d.title, c.args.optional_text("title"));
       return ok_value(downloader::download_video(c.app, d));
     }},
    {"cancel_download",
     [](const Call& c) -> Result<Json> {
       // The page gets null once the call returns; no outcome is passed back. Pausing below works
       // the same way.
       downloader::cancel_download(c.app);
       return Json(nullptr);
     }},
    {"pause_download",
     [](const Call& c) -> Result<Json> {
       downloader::pause_download(c.app);
       return Json(nullptr);
     }},
    {"open_in_explorer",
     [](const Call& c) -> Result<Json> {
       std::string path;
       KX_ARG(path, c.args.text("path"));
       return ok_null(downloader::open_in_explorer(c.app, path));
     }},
    {"open_file",
     [](const Call& c) -> Result<Json> {
       std::string path;
       KX_ARG(path, c.args.text("path"));
       return ok_null(downloader::open_file(c.app, path));
     }},
    {"get_file_size_label", [](const Call& c) -> Result<Json> { return get_file_size_label(c.args); }},
    {"tail_log",
     [](const Call& c) -> Result<Json> {
       std::uint64_t max_lines = 0;
       // Required and unsigned: a missing, negative or fractional count is rejected before the log
       // is touched.
       KX_ARG(max_lines, c.args.u64("maxLines"));
       return ok_value(downloader::tail_log(c.app, max_lines));
     }},
    {"check_yt_dlp_update",
     [](const Call& c) -> Result<Json> {
       std::string sidecar_version;
       KX_ARG(sidecar_version, c.args.text("sidecarVersion"));
       return updater::check_yt_dlp_update(c.app, sidecar_version);
     }},
    {"update_yt_dlp", [](const Call& c) -> Result<Json> { return ok_value(updater::update_yt_dlp(c.app)); }},
    {"set_runtime_config",
     [](const Call& c) -> Result<Json> {
       Json raw;
       KX_ARG(raw, c.args.value("config"));
       auto cfg = config::from_json(raw);
       // A record that cannot be decoded is reported like any other bad argument, with the key and
       // command name around the reason. An error from applying the decoded configuration goes
       // back as it is.
       if (!cfg) return Err(c.args.error("config", cfg.error()));
       return ok_null(config::set_runtime_config(c.app, *cfg));
     }},
    {"get_runtime_config", [](const Call& c) -> Result<Json> { return config::get_runtime_config(c.app); }},
    {"check_app_update", [](const Call& c) -> Result<Json> { return app_updater::check_app_update(c.app); }},
    {"install_app_update",
     [](const Call& c) -> Result<Json> {
       // A successful install normally ends the process before this returns, so what the page gets
       // as an answer is a failure.
       return ok_null(app_updater::install_app_update(c.app));
     }},
    {"clear_resumable",
     [](const Call& c) -> Result<Json> {
       std::string id;
       KX_ARG(id, c.args.text("id"));
       resumable::clear_resumable(c.app, id);
       return Json(nullptr);
     }},
    {"list_resumable", [](const Call& c) -> Result<Json> { return resumable::list_resumable(c.app); }},
    {"check_dependencies", [](const Call& c) -> Result<Json> { return downloader::check_dependencies(c.app); }},
    {"open_logs_folder", [](const Call& c) -> Result<Json> { return ok_value(downloader::open_logs_folder(c.app)); }},
    {"yt_dlp_version", [](const Call& c) -> Result<Json> { return ok_value(downloader::yt_dlp_version(c.app)); }},
}};

// The pointer leads into the static table and stays valid while the program runs; null means that
// the name is unknown.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Looks the name up itself, so it can also be called without going through handle. It runs the
// command on the calling thread and does not catch exceptions. `payload` must stay alive until it
// returns, because Args only refers to it.
Result<Json> run_command(const AppHandle& app, std::string_view name, const Json& payload,
                         std::optional<std::uint64_t> fetch_number) {
  auto* command = find_command(name);
  if (!command) return Err(command_not_found(name));
  Args args(name, payload);
  auto result = command->run(Call{app, args, fetch_number});
  // A rejection can carry what a tool printed: the page gets it within a bound.
  if (!result && result.error().size() > text::kMaxErrorText) return Err(text::cut(result.error(), text::kMaxErrorText));
  return result;
}

// Returns false for an unknown name and leaves `reply` uncalled, so the caller has to answer. True
// means that the reply has been given already or is left to the spawned task.
bool CommandSurface::handle(std::string_view name, Json args, Reply reply) const {
  if (!find_command(name)) return false;
  // Answered on the calling thread before this returns, with no task in between.
  if (name == "get_file_size_label") {
    reply(get_file_size_label(Args(name, args)));
    return true;
  }
  // Tasks may begin in any order; the newer fetch is the one dispatched later, and a cancel ends
  // only the fetches dispatched before it.
  std::optional<std::uint64_t> fetch_number;
  // If one fetch takes number 7, a cancel then reads 7 and another fetch takes 8, the cancel
  // covers 7 but not 8, even when the task of fetch 8 starts first. Drawing the numbers inside the
  // task would lose that order.
  if (name == "get_video_info") fetch_number = downloader::take_fetch_number(app_);
  if (name == "cancel_fetch_info") fetch_number = downloader::last_fetch_number(app_);
  // The task can outlive this call, so it owns all it uses: `name` is copied out of its view,
  // `args` and `reply` are moved in, and the application handle is copied so that the task does
  // not depend on this object.
  app_.runtime().spawn([app = app_, name = std::string(name), args = std::move(args), reply = std::move(reply),
                        fetch_number] {
    // A placeholder, replaced by the command's result or by the text of a caught exception.
    Result<Json> result = Err("");
    try {
      result = run_command(app, name, args, fetch_number);
    } catch (const std::exception& e) {
      result = Err(std::string("internal error: ") + e.what());
    }
    // Placed after the try block so that results and caught exceptions reach the page through the
    // same single call.
    reply(std::move(result));
  });
  return true;
}

}  // namespace kx::commands
