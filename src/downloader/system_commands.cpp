#include "downloader/system_commands.h"

#include <fmt/format.h>

#include "app/logger.h"
#include "platform/fs.h"
#include "common/text.h"
#include "downloader/process_helpers.h"
#include "downloader/tools.h"
#include "platform/paths.h"

namespace kx::downloader {

nlohmann::ordered_json check_dependencies(const AppHandle& app) {
  auto yt = resolve_yt_dlp_path(app);
  auto ff = resolve_ffmpeg_path(app);
  log::info(log::kDownloader, "check_dependencies: yt_dlp={} ffmpeg={}", yt.ok(), ff.has_value());
  nlohmann::ordered_json j;
  j["yt_dlp"] = yt.ok();
  j["ffmpeg"] = ff.has_value();
  j["yt_dlp_path"] = yt ? nlohmann::ordered_json(fs::path_text(*yt)) : nlohmann::ordered_json(nullptr);
  j["ffmpeg_path"] = ff ? nlohmann::ordered_json(fs::path_text(*ff)) : nlohmann::ordered_json(nullptr);
  // The page names the tools as this system's files are named ("yt-dlp.exe" on Windows only).
  j["yt_dlp_name"] = platform::tool_file_name("yt-dlp");
  j["ffmpeg_name"] = platform::tool_file_name("ffmpeg");
  return j;
}

Result<std::string> yt_dlp_version(const AppHandle& app) {
  if (auto d = downloaded_yt_dlp(app)) return d->version;
  auto exe = resolve_yt_dlp_path(app);
  if (!exe) return Err(exe.error());
  auto cmd = hidden_command(app, *exe);
  cmd.args = {"--version"};
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  auto out = platform::run_captured(cmd, kMaxToolAnswer);
  if (!out) return Err("Ошибка запуска yt-dlp: " + out.error());
  if (out->over_limit) return Err(fmt::format("Ошибка запуска yt-dlp: ответ больше {}", kMaxToolAnswerText));
  return text::trim(text::utf8_lossy(out->out));
}

std::vector<std::string> split_lines(std::string_view t) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < t.size()) {
    auto nl = t.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(t.substr(start));
      break;
    }
    auto end = nl;
    if (end > start && t[end - 1] == '\r') --end;
    lines.emplace_back(t.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

Result<std::vector<std::string>> tail_log(const AppHandle& app, std::uint64_t max_lines) {
  auto dir = app.app_log_dir();
  if (!dir) return Err("app_log_dir недоступен: " + dir.error());
  auto file = *dir / "korvex.log";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(file, ec)) || ec) return std::vector<std::string>{};
  std::uint64_t n = std::max<std::uint64_t>(max_lines, 1);
  // Read back from the end, a larger piece each time, until the piece holds the lines asked for.
  for (std::uint64_t piece = std::uint64_t{64} * 1024;; piece *= 4) {
    auto tail = fs::read_file_tail(file, piece);
    if (!tail) return Err(fmt::format("Не удалось прочитать {}: {}", fs::path_text(file), tail.error()));
    std::string_view text = tail->bytes;
    if (!tail->whole) {
      auto nl = text.find('\n');  // what stands before it may be the end of a longer line
      if (nl == std::string_view::npos) continue;
      text.remove_prefix(nl + 1);
    }
    auto lines = split_lines(text);
    if (!tail->whole && lines.size() < n) continue;
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    for (const auto& line : lines)
      if (!text::is_valid_utf8(line))
        return Err(fmt::format("Не удалось прочитать {}: stream did not contain valid UTF-8", fs::path_text(file)));
    return lines;
  }
}

Result<std::string> open_logs_folder(const AppHandle& app) {
  auto dir = app.app_log_dir();
  if (!dir) return Err("app_log_dir недоступен: " + dir.error());
  if (auto made = fs::create_dirs(*dir); !made)
    return Err(fmt::format("Не удалось создать {}: {}", fs::path_text(*dir), made.error()));
  // The real path goes to the file manager; the reply is its text.
  if (auto r = app.opener().start_file_manager(*dir); !r) return Err("Не удалось открыть проводник: " + r.error());
  return fs::path_text(*dir);
}

Result<void> open_file(const AppHandle& app, const std::string& path) {
  if (auto r = app.opener().open_path(path); !r) return Err("Не удалось открыть файл: " + r.error());
  return {};
}

Result<void> open_in_explorer(const AppHandle& app, const std::string& path) {
  if (auto r = app.opener().start_file_manager(fs::path_from(path)); !r)
    return Err("Не удалось открыть проводник: " + r.error());
  return {};
}

}  // namespace kx::downloader
