#pragma once
// The programs the download road runs in tests: the real yt-dlp and ffmpeg of the system, a scripted
// fake yt-dlp, the local media server with its generated media, and a finder of leftover processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "downloader/download.h"
#include "platform/process.h"
#include "support/test_app.h"

namespace kx::test {

// ---- Tools ----
// The system's ffmpeg (/usr/bin/ffmpeg or the first on PATH).
std::filesystem::path system_ffmpeg();
// The system's yt-dlp itself (Debian's 2023.03.04), run with the application's own arguments.
std::filesystem::path real_yt_dlp();
// ffprobe's stream list of a media file: [{"codec_type":..,"codec_name":..,"width":..}, ...].
json::Json probe_streams(const std::filesystem::path& file);
// What ffmpeg finds wrong when it decodes the whole file; empty for a whole file.
std::string decode_errors(const std::filesystem::path& file);
// Points the settings (config.json) at these tools, as a user would in the settings page.
void use_tools(const AppHandle& app, const std::filesystem::path& yt_dlp,
               const std::filesystem::path& ffmpeg = system_ffmpeg());

// ---- The scripted fake yt-dlp (tests/support/fake_yt_dlp.py) ----
class FakeYtDlp {
 public:
  // `runs`: a JSON array with one array of steps per start of the program.
  FakeYtDlp(const std::filesystem::path& dir, const json::Json& runs);
  // The program to choose as the custom yt-dlp.
  const std::filesystem::path& path() const { return program_; }
  // One entry per start: {"argv": [...], "pid": N, "env": {...}, "cwd": "..."}.
  std::vector<json::Json> calls() const;
  // Pids of the grandchildren it started ({"child": true}).
  std::vector<std::uint32_t> children() const;
  // A text found in the command line of every process the fake starts.
  std::string marker() const { return scenario_.string(); }

 private:
  std::filesystem::path program_;
  std::filesystem::path scenario_;
};

// Steps of one scripted run: text on standard output or error, then the exit code.
inline json::Json out(std::string text) { return json::Json{{"out", std::move(text)}}; }
inline json::Json err(std::string text) { return json::Json{{"err", std::move(text)}}; }
inline json::Json exit_with(int code) { return json::Json{{"exit", code}}; }

// ---- Generated media and the local server ----
// Media made once with ffmpeg's lavfi sources and shared by every test process (kept in the build
// folder; made under a file lock by the first process that needs it):
//   clip.mp4, clip2.mp4   2 s, 320x240 H.264 + 440 Hz AAC
//   clip.webm             the same in WebM: VP8 + Opus (a container that holds no cover)
//   thumb.jpg             a 160x120 still
//   page.html             a page with schema.org VideoObject JSON-LD (title, duration, thumbnail,
//                         uploader, upload date) whose contentUrl is clip.mp4
//   two.html              a page with two <video> tags (a two-entry playlist)
//   hls/master.m3u8       HLS master: video-only variants 240p and 360p and an audio rendition,
//                         2 s segments with the GOP equal to the segment length
//   big.mp4               10 s, 320x240 at a higher bit rate (pause, resume and cancel)
const std::filesystem::path& media_root();

// tests/support/media_server.py on 127.0.0.1, port chosen by the system; stopped when dropped.
class MediaServer {
 public:
  explicit MediaServer(const std::filesystem::path& root = media_root());
  ~MediaServer();
  std::string url(std::string_view path) const;  // path without the leading "/"
  // The file `name` of the media folder sent only up to its half until open_gate(token).
  std::string gated_url(std::string_view token, std::string_view name) const;
  // The file `name` cut half way by the network: the connection closes after the first half, and
  // every later request is refused until open_gate(token).
  std::string cut_url(std::string_view token, std::string_view name) const;
  void open_gate(std::string_view token) const;
  // Every request so far, "METHOD PATH RANGE" ("-" when it had no Range header).
  std::vector<std::string> requests() const;
  int port() const { return port_; }

 private:
  std::unique_ptr<platform::Child> child_;
  std::filesystem::path log_;
  std::filesystem::path gates_;
  int port_ = 0;
};

// ---- Leftover processes ----
// Every process's command line (its arguments joined by spaces), by process id; this process left out.
std::vector<std::pair<std::uint32_t, std::string>> command_lines();
// Live processes (zombies and this process left out) whose command line contains `text`.
std::vector<std::uint32_t> processes_mentioning(std::string_view text);
// Waits until no such process is left; false when some are still alive after `timeout` (a bound
// for a failing run only: a killed process may take a while to go on a busy machine).
bool wait_no_processes(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// ---- download-progress events ----
// "done", "paused", "cancelled" or "error: ...".
bool is_final_status(std::string_view status);
// The job's download-progress payloads, in order.
std::vector<json::Json> progress_of(const EventRecorder& events, const std::string& job_id);
// Waits for the job's final download-progress payload.
std::optional<json::Json> wait_final(const EventRecorder& events, const std::string& job_id,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Starts the download (a failed start fails the test) and waits for its final payload; null when
// none came within `timeout`.
json::Json download_to_end(const TestApp& t, const downloader::DownloadArgs& args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(120));

// ---- The process ----
// Makes `folder` the process's current folder until the scope ends.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder);
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;
  ~CurrentFolder();

 private:
  std::filesystem::path before_;
};

}  // namespace kx::test
