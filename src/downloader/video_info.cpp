#include "downloader/video_info.h"

#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "app/logger.h"
#include "common/test_hook.h"
#include "common/text.h"
#include "app/managed_states.h"
#include "downloader/errors.h"
#include "downloader/process_helpers.h"
#include "downloader/progress.h"
#include "downloader/proxy_file.h"
#include "downloader/run_files.h"
#include "downloader/tool_lines.h"
#include "downloader/tools.h"
#include "resumable/job_lock.h"

namespace kx::downloader {
namespace {

using json::Json;

// yt-dlp's answer nests a few levels (formats, their fragments and headers); a nesting far deeper
// than that is no answer, and refused before it costs the memory of its levels.
constexpr std::size_t kMaxAnswerDepth = 128;

std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json text_or(const Json& object, const char* key, const char* fallback) {
  const Json* v = member(object, key);
  return v && v->is_string() ? *v : Json(fallback);
}

Json optional_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? *v : Json(nullptr);
}

Json optional_u64(const Json& object, const char* key) {
  auto v = non_negative_integer(member(object, key));
  return v ? Json(*v) : Json(nullptr);
}

Json finite_or_null(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// The limit as the texts write it: whole seconds, or seconds with their fraction.
std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

using FetchCall = DownloadState::FetchCall;

TestHook<> answer_hook;

constexpr const char* kCancelled = "Запрос отменён";

// A call's place among the fetches in flight: listed while it lives, however the call ends.
class FetchRegistration {
 public:
  FetchRegistration(DownloadState& state, std::shared_ptr<FetchCall> call) : state_(state), call_(std::move(call)) {}
  FetchRegistration(const FetchRegistration&) = delete;
  FetchRegistration& operator=(const FetchRegistration&) = delete;
  ~FetchRegistration() {
    auto calls = state_.fetch_calls.lock();
    std::erase(calls->running, call_);
  }

 private:
  DownloadState& state_;
  std::shared_ptr<FetchCall> call_;
};

// Marks every listed call numbered up to `through` as ended and returns their running yt-dlps.
std::vector<std::uint32_t> end_calls_through(DownloadState::FetchCalls& calls, std::uint64_t through) {
  calls.ended_through = std::max(calls.ended_through, through);
  std::vector<std::uint32_t> pids;
  for (auto& c : calls.running)
    if (c->number <= through) {
      c->ended = true;
      if (auto pid = std::exchange(c->pid, std::nullopt)) pids.push_back(*pid);
    }
  return pids;
}

// The text of a failed run that the application did not end.
std::string failed_run_text(const platform::ExitStatus& status, const std::string& err) {
  if (text::is_blank(err)) {
    if (!status.code) return "Процесс yt-dlp завершён сигналом " + std::to_string(status.signal);
    return "Процесс yt-dlp завершился с кодом " + std::to_string(*status.code);
  }
  return classify_yt_dlp_error(err);
}

}  // namespace

std::string video_selector(std::uint32_t h) {
  // The last alternative also takes a file whose height is not known (a plain link to a video
  // file), which every limited alternative refuses.
  return fmt::format(
      "bestvideo[height<={0}][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<={0}]+bestaudio[ext=m4a]/"
      "bestvideo[height<={0}]+bestaudio/best[height<={0}]/best[height<=?{0}]",
      h);
}

json::Json format_selector_for_height(std::uint32_t height, std::string_view label) {
  Json f = Json::object();
  f["format_id"] = video_selector(height);
  f["label"] = std::string(label);
  f["ext"] = "mp4";
  f["filesize_approx"] = nullptr;
  f["has_video"] = true;
  f["has_audio"] = true;
  f["height"] = height;
  return f;
}

std::optional<json::Json> parse_raw_format(const json::Json& e) {
  const Json* id = member(e, "format_id");
  if (!id || !id->is_string()) return std::nullopt;
  Json f = Json::object();
  f["format_id"] = *id;
  const Json* ext = member(e, "ext");
  f["ext"] = ext && ext->is_string() ? *ext : Json("");
  auto height = non_negative_integer(member(e, "height"));
  f["height"] = height ? Json(static_cast<std::uint32_t>(*height & 0xFFFFFFFFu)) : Json(nullptr);
  f["vcodec"] = optional_text(e, "vcodec");
  f["acodec"] = optional_text(e, "acodec");
  f["filesize"] = optional_u64(e, "filesize");
  f["filesize_approx"] = optional_u64(e, "filesize_approx");
  const Json* tbr = member(e, "tbr");
  f["tbr"] = tbr && tbr->is_number() ? finite_or_null(tbr->get<double>()) : Json(nullptr);
  return f;
}

json::Json collect_raw_formats(const json::Json& formats) {
  Json out = Json::array();
  if (!formats.is_array()) return out;
  for (const auto& e : formats)
    if (auto f = parse_raw_format(e)) out.push_back(std::move(*f));
  return out;
}

json::Json build_video_info(const json::Json& o) {
  Json info = Json::object();
  info["title"] = text_or(o, "title", "Без названия");
  info["thumbnail"] = text_or(o, "thumbnail", "");
  const Json* duration = member(o, "duration");
  info["duration"] = finite_or_null(duration && duration->is_number() ? duration->get<double>() : 0.0);
  info["uploader"] = text_or(o, "uploader", "Неизвестный");
  info["view_count"] = optional_u64(o, "view_count");
  info["upload_date"] = optional_text(o, "upload_date");
  Json presets = Json::array();
  presets.push_back(format_selector_for_height(2160, "4K (2160p)"));
  presets.push_back(format_selector_for_height(1080, "Full HD (1080p)"));
  presets.push_back(format_selector_for_height(720, "HD (720p)"));
  presets.push_back(format_selector_for_height(480, "SD (480p)"));
  Json audio = Json::object();
  audio["format_id"] = "bestaudio/best";
  audio["label"] = "Только аудио (MP3)";
  audio["ext"] = "mp3";
  audio["filesize_approx"] = nullptr;
  audio["has_video"] = false;
  audio["has_audio"] = true;
  audio["height"] = nullptr;
  presets.push_back(std::move(audio));
  info["formats"] = std::move(presets);
  const Json* formats = member(o, "formats");
  info["raw_formats"] = formats ? collect_raw_formats(*formats) : Json::array();
  return info;
}

Result<json::Json> video_info_from_output(std::string_view stdout_bytes, const std::function<bool()>& stopped) {
  auto text = text::utf8_lossy(stdout_bytes);
  auto parsed = json::parse_strict(text, kMaxAnswerDepth, stopped);
  if (parsed) return build_video_info(parsed->value);
  // A link that holds several videos gets one document per line, one per video: the first is the
  // one shown. Any line that is not a document makes the whole answer unreadable.
  std::optional<json::Json> first;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (stopped && stopped()) return Err(std::string("stopped"));
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto doc = json::parse_strict(line, kMaxAnswerDepth, stopped);
    if (!doc) return Err(parsed.error());
    if (!first) first = std::move(doc->value);
  }
  if (!first) return Err(parsed.error());
  return build_video_info(*first);
}

void append_cookies(std::vector<std::string>& args, const std::optional<std::string>& cookies_file,
                    const std::optional<std::string>& cookies_browser) {
  // A cookies file wins over a browser; "none" and blanks mean no cookies at all.
  if (cookies_file && !text::is_blank(*cookies_file)) {
    args.push_back("--cookies");
    args.push_back(*cookies_file);
  } else if (cookies_browser) {
    auto browser = text::trim(*cookies_browser);
    if (!browser.empty() && browser != "none") {
      args.push_back("--cookies-from-browser");
      args.push_back(browser);
    }
  }
}

std::vector<std::string> metadata_base_args(const VideoInfoArgs& a) {
  // No "--color": yt-dlp writes no colour into a pipe anyway, and releases before 2023.06 (Debian
  // 12's among them) refuse the option.
  std::vector<std::string> args = {"--dump-json", "--no-warnings", "--no-playlist", "--encoding", "utf-8"};
  append_cookies(args, a.cookies_file, a.cookies_browser);
  return args;
}

std::vector<std::string> metadata_args(const VideoInfoArgs& a, int attempt) {
  auto args = metadata_base_args(a);
  if (attempt >= 2 && is_youtube_url(a.url)) {
    args.push_back("--extractor-args");
    args.push_back(kYoutubeExtractorArgs);
  }
  args.push_back("--");
  args.push_back(a.url);
  return args;
}

std::uint64_t take_fetch_number(const AppHandle& app) {
  auto calls = app.download_state().fetch_calls.lock();
  return ++calls->last_number;
}

std::uint64_t last_fetch_number(const AppHandle& app) { return app.download_state().fetch_calls.lock()->last_number; }

Result<json::Json> get_video_info(const AppHandle& app, const VideoInfoArgs& a, std::optional<std::uint64_t> number) {
  auto exe = resolve_yt_dlp_path(app);
  if (!exe) return Err(exe.error());
  auto& state = app.download_state();
  auto call = std::make_shared<FetchCall>();
  {
    // Of overlapping fetches the one dispatched last wins: this call ends every older one it finds
    // here; an older one that gets here later, or starts its yt-dlp later, ends itself.
    auto calls = state.fetch_calls.lock();
    if (calls.poisoned()) return Err(std::string("fetch_pid lock poisoned: ") + kPoisonedLock);
    call->number = number ? *number : ++calls->last_number;
    if (call->number <= calls->ended_through) return Err(kCancelled);
    for (auto pid : end_calls_through(*calls, call->number - 1)) {
      log::warn(log::kDownloader, "Прерываю предыдущий fetch yt-dlp pid={}", pid);
      kill_process_tree(pid);
    }
    calls->running.push_back(call);
  }
  FetchRegistration registration(state, call);
  log::info(log::kDownloader, "get_video_info: url={}", a.url);
  const auto limit = app.services().fetch_timeout;
  // The user's files are only read: yt-dlp gets its proxy and a copy of the cookies among the run's
  // own files, which live under a lock of the run's own.
  const RunInputs run_in{a.cookies_file, a.proxy};
  const auto masked = mask_in_log(a.proxy);
  auto run_lock = run_in.any() ? resumable::JobLock::for_one_run(app) : nullptr;
  VideoInfoArgs given = a;
  given.cookies_file = cookies_for_yt_dlp(a.cookies_file);

  for (int attempt = 1;; ++attempt) {
    auto files = RunFiles::make(app, run_lock ? run_lock->name() : std::string(), run_in);
    if (!files) {
      log::warn(log::kDownloader, "get_video_info: {}", files.error());
      return Err(files.error());
    }
    auto cmd = hidden_command(app, *exe);
    cmd.args = with_proxy_options(metadata_args(given, attempt), run_in);
    if (*files) (*files)->hand_to(cmd);
    cmd.held_by_tree = run_lock ? run_lock->file_lock() : nullptr;
    cmd.pipe_stdout = true;
    cmd.pipe_stderr = true;
    log::debug(log::kDownloader, "yt-dlp args (attempt {}): {}", attempt, fmt::join(cmd.args, ", "));
    auto spawned = platform::Child::spawn(cmd);
    if (!spawned) {
      log::error(log::kDownloader, "Не удалось запустить yt-dlp: {}", spawned.error());
      return Err("Не удалось запустить yt-dlp: " + spawned.error());
    }
    auto child = std::move(*spawned);
    const std::uint32_t pid = child->pid();
    bool ended_before_start = false;
    {
      auto calls = state.fetch_calls.lock();
      if (call->ended) {
        ended_before_start = true;  // a newer fetch or a cancel came while this one was starting
      } else {
        call->pid = pid;
      }
    }
    if (ended_before_start) {
      kill_process_tree(pid);
      (void)child->wait();
      return Err(kCancelled);
    }

    auto out = child->wait_with_output(std::chrono::steady_clock::now() + limit, kMaxToolAnswer);
    bool ended = false;
    {
      auto calls = state.fetch_calls.lock();
      ended = call->ended;
      call->pid.reset();
    }
    if (!out) {
      if (ended) return Err(kCancelled);
      log::warn(log::kDownloader, "Таймаут fetch_info {}с — убиваю yt-dlp pid={}", seconds_text(limit), pid);
      kill_process_tree(pid);
      child.reset();  // kill-on-drop ends yt-dlp itself should it still run
      return Err(fmt::format(
          "yt-dlp не ответил за {} секунд. Проверьте интернет, прокси или попробуйте другую ссылку.",
          seconds_text(limit)));
    }
    // Only a yt-dlp that the application ended itself makes a cancel; a yt-dlp that failed or was
    // ended by anyone else is an error the user sees.
    if (ended) {
      log::info(log::kDownloader, "Attempt #{} get_video_info: yt-dlp остановлен приложением", attempt);
      return Err(kCancelled);
    }
    if (out->over_limit) {
      log::warn(log::kDownloader, "get_video_info: ответ yt-dlp больше {} — убиваю pid={}", kMaxToolAnswerText, pid);
      kill_process_tree(pid);
      return Err(fmt::format("yt-dlp выдал слишком большой ответ (больше {}). Попробуйте другую ссылку.",
                             kMaxToolAnswerText));
    }

    if (!out->status.success()) {
      // yt-dlp may repeat the proxy address in its error, and the page must never get its password.
      auto err = mask_proxy_password(text::utf8_lossy(bounded_lines(out->err, "yt-dlp stderr")), a.proxy.value_or(""));
      log::warn(log::kDownloader, "Attempt #{} get_video_info failed: {}", attempt, err);
      if (attempt == 1 && is_youtube_url(a.url) && is_retriable_error(err)) {
        log::info(log::kDownloader, "Повторяем get_video_info с альтернативными player_client");
        continue;
      }
      return Err(failed_run_text(out->status, err));
    }

    answer_hook();
    // A cancel or a newer fetch ends the call also while the answer is read.
    auto info = video_info_from_output(out->out, [&call] { return call->ended.load(); });
    if (call->ended) {
      log::info(log::kDownloader, "get_video_info: ответ yt-dlp отброшен, запрос отменён");
      return Err(kCancelled);
    }
    if (!info) {
      log::error(log::kDownloader, "Не удалось распарсить JSON от yt-dlp: {}", info.error());
      return Err("Ошибка парсинга JSON: " + info.error());
    }
    return std::move(*info);
  }
}

Result<void> cancel_fetch_info(const AppHandle& app, std::optional<std::uint64_t> through) {
  std::vector<std::uint32_t> pids;
  {
    auto calls = app.download_state().fetch_calls.lock();
    if (calls.poisoned()) return Err(std::string("fetch_pid lock poisoned: ") + kPoisonedLock);
    // Every fetch dispatched before the cancel is ended, also one whose task has not begun yet.
    pids = end_calls_through(*calls, through.value_or(calls->last_number));
  }
  for (auto pid : pids) {
    log::info(log::kDownloader, "cancel_fetch_info: убиваю yt-dlp pid={}", pid);
    kill_process_tree(pid);
  }
  if (pids.empty()) log::debug(log::kDownloader, "cancel_fetch_info: активного fetch нет");
  return {};
}

void set_answer_hook_for_tests(std::function<void()> hook) { answer_hook.set(std::move(hook)); }

}  // namespace kx::downloader
