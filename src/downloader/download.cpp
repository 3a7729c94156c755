#include "downloader/download.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "app/logger.h"
#include "platform/fs.h"
#include "common/text.h"
#include "app/managed_states.h"
#include "downloader/already_done.h"
#include "downloader/download_slot.h"
#include "downloader/download_task.h"
#include "downloader/process_helpers.h"
#include "downloader/proxy_file.h"
#include "downloader/run_files.h"
#include "downloader/tools.h"
#include "downloader/video_info.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "resumable/job_lock.h"
#include "resumable/resumable.h"

namespace kx::downloader {
namespace {

namespace stdfs = std::filesystem;

// Names the tool as this system's file is named, as the settings do.
std::string no_ffmpeg_text() {
  return "ffmpeg не найден. Он необходим для объединения потоков, MP3, обложки и метаданных. Переустановите "
         "приложение или укажите " +
         platform::tool_file_name("ffmpeg") + " в настройках.";
}

std::uint64_t now_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::uint64_t now_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Proves that yt-dlp will be able to write into the folder before the slot is taken: a file of a
// name no one else uses is made and removed again.
Result<void> write_test(const std::string& folder) {
  auto path = fs::path_from(folder) / fs::unique_name(".korvex-write-test-", ".tmp");
  if (auto made = fs::create_new_file(path); !made)
    return Err(fmt::format("Нет доступа на запись в папку {}: {}", folder, made.error()));
  std::error_code ec;
  if (!stdfs::remove(path, ec) || ec)
    return Err(fmt::format("Не удалось удалить проверочный файл в {}: {}",
                           folder, ec ? fs::os_error(ec) : fs::os_error(ENOENT)));
  return {};
}

// A template field whose value is always empty.
constexpr const char* kEmptyField = "kx_empty";

// The playlist folder: the playlist title as a file name, or "_" for a title that is only dots
// (".", "..") or empty, so that the files never leave the chosen folder.
constexpr const char* kFolderFromTitle = "%(playlist_title)S:(?!\\.+$)(?P<kx_folder>.+)";

// The file name is the title. On Linux a name holds 255 bytes, whatever the characters: the title
// is cut by bytes after yt-dlp has made it a file name (its stand-ins for / : " ? * | < > \ take
// three bytes each), which leaves room for the suffixes yt-dlp adds (".f<format>.<ext>.part-Frag<N>.part",
// ".temp.<ext>", ".<lang>.srt"). yt-dlp's own "--trim-filenames" counts characters of the whole path.
// Windows counts characters, and keeps the plain fields with "--trim-filenames 200".
#ifdef _WIN32
constexpr const char* kTitleField = "%(title)s";
constexpr const char* kEntryTitleField = "%(title)s";
constexpr const char* kFolderField = "%(kx_folder|_)s";
std::vector<std::string> name_args(bool playlist) {
  std::vector<std::string> args = {"--windows-filenames", "--trim-filenames", "200"};
  if (playlist) args.insert(args.end(), {"--parse-metadata", kFolderFromTitle});
  return args;
}
#else
constexpr const char* kTitleField = "%(kx_name,title).150B";
constexpr const char* kEntryTitleField = "%(kx_name,title).140B";
constexpr const char* kFolderField = "%(kx_folder|_).200B";
std::vector<std::string> name_args(bool playlist) {
  // No "--windows-filenames" here: yt-dlp applies it to the whole path, so a folder of the user's
  // with ":" or "?" in its name would become another folder.
  std::vector<std::string> args = {"--parse-metadata", "%(title)S:(?P<kx_name>.+)"};
  if (playlist) args.insert(args.end(), {"--parse-metadata", kFolderFromTitle});
  return args;
}
#endif

// Every template of ours begins with the run's marker, so that no title or file name in yt-dlp's
// output can pass for one of these lines.
// Printed before the post-processors start on a file (the merge target, the file to embed into),
// and once the file is in its place. JSON-quoted: a line feed in a folder's name would cut a plain
// path in two lines.
std::vector<std::string> print_args(std::string_view marker) {
  const std::string m = template_literal(marker);
  return {"--print", fmt::format("after_move:{}{}%(filepath)j", m, kFinalPathMarker),
          "--print", fmt::format("post_process:{}{}%(filepath)j", m, kWorkPathMarker),
          // The formats chosen, so that the percentage counts the streams really downloaded.
          "--print", fmt::format("video:{}{}%(playlist_autonumber|)s/%(n_entries|)s{}%(format_id)s", m, kItemMarker,
                                 kFormatMarker)};
}

// The video's place in a playlist leads every progress line ("N/M", empty for a single video).
std::string progress_template(std::string_view marker) {
  return fmt::format("download:{}{}%(info.playlist_autonumber|)s/%(info.n_entries|)s{}%(progress)j",
                     template_literal(marker), kItemMarker, kProgressMarker);
}

// The stored job this call resumes, when its files show that a run of it finished although the
// job could not be forgotten: the file (or playlist folder) it left.
std::optional<stdfs::path> finished_stored_job(const AppHandle& app, const std::string& job_id, const DownloadArgs& a) {
  auto job = resumable::find_job(app, job_id);
  if (!job || job->url != a.url || job->output_dir != a.output_dir) return std::nullopt;
  if (resumable::JobLock(app, job_id).busy()) return std::nullopt;
  return resumable::finished_file(*job);
}

}  // namespace

std::string output_folder_text(std::string_view dir) {
  // Only the system's separator: on Linux a backslash belongs to the folder's name.
  while (!dir.empty() && dir.back() == platform::kPathSeparator) dir.remove_suffix(1);
  return std::string(dir);
}

std::string whole_folder_text(std::string_view dir) {
  // yt-dlp runs in a folder of its own, so a relative folder is made whole here.
  std::string folder = output_folder_text(dir);
  if (!folder.empty() && fs::path_from(folder).is_relative()) {
    std::error_code ec;
    auto whole = stdfs::absolute(fs::path_from(folder), ec);
    if (!ec) folder = output_folder_text(fs::path_text(whole));
  }
  return folder;
}

std::string template_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out += "%%";
    // yt-dlp expands environment variables in the template before it fills the fields, and "$$"
    // is no escape on every system; an empty field after "$" breaks up the variable name instead.
    else if (c == '$') out += "$%(" + std::string(kEmptyField) + "|)s";
    else out += c;
  }
  return out;
}

std::optional<std::size_t> find_last_output_flag(const std::vector<std::string>& args) {
  for (std::size_t i = args.size(); i-- > 0;)
    if (args[i] == "-o") return i;
  return std::nullopt;
}

std::vector<std::string> build_download_args(const DownloadArgs& a, const std::optional<stdfs::path>& ffmpeg,
                                             std::string_view file_tag, std::string_view run_marker) {
  const std::string sep(1, platform::kPathSeparator);
  const std::string tag = file_tag.empty() ? std::string() : "." + template_literal(file_tag);
  std::string folder = template_literal(whole_folder_text(a.output_dir));
  const bool playlist = a.download_playlist.value_or(false);
  std::uint32_t fragments = a.concurrent_fragments.value_or(0);
  if (fragments < 1 || fragments > 32) fragments = 4;
  std::vector<std::string> args = {
      "--newline",
      "--no-warnings",
      "--progress",
      "--continue",
      "--progress-template",
      progress_template(run_marker),
      "--encoding",
      "utf-8",
      "--retries",
      "10",
      "--fragment-retries",
      "10",
      "--retry-sleep",
      "3",
      "--concurrent-fragments",
      std::to_string(fragments),
      "-f",
      a.format_id,
      "-o",
      folder + sep + kTitleField + tag + ".%(ext)s",
  };
  for (auto& name_arg : name_args(playlist)) args.push_back(std::move(name_arg));
  for (auto& print : print_args(run_marker)) args.push_back(std::move(print));
  args.push_back("--no-simulate");
  append_cookies(args, a.cookies_file, a.cookies_browser);
  if (playlist) {
    if (auto o = find_last_output_flag(args); o && *o + 1 < args.size())
      args[*o + 1] =
          folder + sep + kFolderField + tag + sep + "%(playlist_index)03d - " + kEntryTitleField + ".%(ext)s";
    args.push_back("--yes-playlist");
  } else {
    args.push_back("--no-playlist");
  }
  if (a.subtitles_langs && !text::is_blank(*a.subtitles_langs)) {
    for (const char* s : {"--write-subs", "--sub-langs"}) args.push_back(s);
    args.push_back(*a.subtitles_langs);
    args.push_back("--convert-subs");
    args.push_back("srt");
    if (!a.is_audio_only) args.push_back("--embed-subs");
  }
  if (a.is_audio_only) {
    for (const char* s : {"-x", "--audio-format", "mp3"}) args.push_back(s);
  } else {
    for (const char* s : {"--merge-output-format", "mp4"}) args.push_back(s);
  }
  // A cover, metadata or subtitles that cannot be added are reported and the file still goes to its
  // place: they never cost the download itself. Every step writes a copy and swaps it in, so a kill
  // at any moment leaves the file as it was before the step or after it: yt-dlp would add an MP4
  // cover in place with mutagen where that is installed, and this option keeps mutagen out of it
  // (AtomicParsley, or else ffmpeg, writes the copy).
  for (const char* s : {"--ignore-errors", "--embed-thumbnail", "--compat-options", "embed-thumbnail-atomicparsley",
                        "--embed-metadata", "--convert-thumbnails", "jpg"})
    args.push_back(s);
  if (ffmpeg) {
    args.push_back("--ffmpeg-location");
    args.push_back(fs::path_text(*ffmpeg));
  }
  return args;
}

Result<std::string> download_video(const AppHandle& app, const DownloadArgs& a) {
  auto yt_dlp = resolve_yt_dlp_path(app);
  if (!yt_dlp) return Err(yt_dlp.error());
  auto ffmpeg = resolve_ffmpeg_path(app);
  if (text::is_blank(a.output_dir)) return Err("Не выбрана папка для сохранения");
  // The folder as typed is the one checked and the one yt-dlp writes into: a blank at either end
  // belongs to a folder's name there, so a trimmed check would pass for a folder never written.
  const std::string& folder = a.output_dir;
  {
    std::error_code ec;
    if (!stdfs::is_directory(fs::path_from(folder), ec))
      return Err("Папка для сохранения не существует или недоступна: " + folder);
  }
  if (auto w = write_test(folder); !w) return Err(w.error());
  if (!ffmpeg) return Err(no_ffmpeg_text());
  if (a.cookies_file && !text::is_blank(*a.cookies_file) && !fs::is_regular_file(fs::path_from(*a.cookies_file)))
    return Err(cookies_missing_text(*a.cookies_file));
  std::string job_id = a.job_id && !text::is_blank(*a.job_id) ? *a.job_id : std::to_string(now_nanos());

  auto& state = app.download_state();
  if (auto claimed = claim_download_slot(app, job_id); !claimed) return Err(claimed.error());
  // Frees the slot when download_video is abandoned between the claim and the spawn.
  DownloadSlotGuard guard(app, job_id);
  state.cancel_flag->exchange(false);
  state.pause_flag->exchange(false);

  if (auto finished = finished_stored_job(app, job_id, a)) {
    spawn_already_done(app, job_id, *finished);
    guard.disarm();
    return job_id;
  }

  resumable::ResumableJob job;
  job.id = job_id;
  job.url = a.url;
  job.format_id = a.format_id;
  job.output_dir = a.output_dir;
  job.is_audio_only = a.is_audio_only;
  job.download_playlist = a.download_playlist.value_or(false);
  job.subtitles_langs = a.subtitles_langs.value_or("");
  if (a.title && !text::is_blank(*a.title)) job.title = *a.title;
  job.created_at = now_seconds();
  auto stored = resumable::upsert(app, job);

  auto run_marker = make_run_marker();
  // yt-dlp gets the proxy and a copy of the cookies file in files of each attempt's own.
  const RunInputs run_inputs{a.cookies_file, a.proxy};
  DownloadArgs given = a;
  given.cookies_file = cookies_for_yt_dlp(a.cookies_file);
  auto args = with_proxy_options(build_download_args(given, ffmpeg, stored.file_tag, run_marker), run_inputs);
  log::info(log::kDownloader, "download_video: url={} format_id={} is_audio_only={}", a.url, a.format_id,
            a.is_audio_only ? "true" : "false");
  log::debug(log::kDownloader, "yt-dlp base args: {}", fmt::join(args, ", "));

  TaskInputs in{app, job_id, std::move(args), a.url, *yt_dlp, a.is_audio_only, a.format_id, state.cancel_flag,
                state.pause_flag, run_inputs, mask_in_log(a.proxy), stored.file_tag,
                fs::path_from(whole_folder_text(a.output_dir)), std::move(run_marker)};
  spawn_download_task(std::move(in));
  guard.disarm();
  return job_id;
}

void pause_download(const AppHandle& app) {
  if (!app.download_state().pause_flag->exchange(true)) log::info(log::kDownloader, "pause_download: флаг поднят");
}

void cancel_download(const AppHandle& app) {
  if (!app.download_state().cancel_flag->exchange(true)) log::info(log::kDownloader, "cancel_download: флаг поднят");
}

}  // namespace kx::downloader
