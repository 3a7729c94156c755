/*
 * Supplies the outside programs a download test needs and the means to watch them. ffmpeg
 * generates a media folder once, a script server process serves it, and a small shell wrapper
 * stands in for yt-dlp and replays a scenario. Tests deal with both helpers through files: the
 * request log and the fake's call records are read back, and an empty gate file is the signal to
 * the server. The remaining functions start a download, pick one job's payloads out of the
 * recorded events, and scan /proc for processes still running.
 */
#include "support/tools_for_tests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/runtime_config.h"
#include "support/script_server.h"
#include "support/test_app.h"

namespace kx::test {
namespace {

namespace stdfs = std::filesystem;

void make_executable(const stdfs::path& p) {
  stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec,
                     stdfs::perm_options::replace);
}

// Runs a program found on PATH to its end; throws with its error output when it fails.
void run(const std::string& program, std::vector<std::string> args, const stdfs::path& cwd = {}) {
  platform::Command cmd;
  cmd.program = program;
  cmd.search_path = true;
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  if (!cwd.empty()) {
    // posix_spawn has no working-folder option here: go through the shell's cd.
    std::string line = "cd '" + cwd.string() + "' && exec \"$0\" \"$@\"";
    // Each insert goes to the front, so the final order is -c, line, program, then the caller's
    // arguments. The shell takes program as $0 and the rest as "$@", so they need no quoting.
    // Through exec the program replaces the shell and its exit status is the one captured; a
    // failed cd stops at && and shows up as a failure too.
    args.insert(args.begin(), program);
    args.insert(args.begin(), line);
    args.insert(args.begin(), "-c");
    cmd.program = "/bin/sh";
    cmd.search_path = false;
  }
  cmd.args = std::move(args);
  auto out = platform::run_captured(cmd);
  if (!out) throw std::runtime_error(program + ": " + out.error());
  if (!out->status.success()) throw std::runtime_error(program + " failed: " + out->err);
}

void ffmpeg(std::vector<std::string> args, const stdfs::path& cwd = {}) {
  // These options go before the caller's, ahead of any input. -nostdin keeps ffmpeg from reading
  // the test's standard input, and -y lets it overwrite without asking.
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  run(system_ffmpeg().string(), std::move(args), cwd);
}

// 25 frames a second times 2 s segments gives a key frame every 50 frames. The minimum interval
// and the disabled scene-cut detection keep extra key frames out, so a 4 s variant splits into two
// segments of exactly 50 frames. Change this together with -hls_time or the frame rate.
std::vector<std::string> gop_args() { return {"-g", "50", "-keyint_min", "50", "-sc_threshold", "0"}; }

// Needs a folder without earlier output: copy_file throws when clip2.mp4 is already there. Any
// failing ffmpeg run throws as well and leaves the folder half filled, which is why media_root()
// builds in a temporary one.
void make_media(const stdfs::path& dir) {
  stdfs::create_directories(dir / "hls");
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
          "aac", "-b:a", "64k", "-shortest", (dir / "clip.mp4").string()});
  stdfs::copy_file(dir / "clip.mp4", dir / "clip2.mp4");
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=2", "-c:v", "libvpx", "-b:v", "300k", "-c:a", "libopus", "-shortest",
          (dir / "clip.webm").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=1:duration=1", "-frames:v", "1", (dir / "thumb.jpg").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
          "sine=frequency=330:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-shortest", (dir / "big.mp4").string()});
  auto hls = dir / "hls";
  for (auto [name, size] : {std::pair{"v240", "426x240"}, std::pair{"v360", "640x360"}}) {
    std::vector<std::string> a = {"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=25:duration=4",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    for (auto& g : gop_args()) a.push_back(g);
    for (auto s : {"-an", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename"})
      a.push_back(s);
    // Relative names land in hls, the working folder passed to ffmpeg below. For v240 this gives
    // v240_0.ts, v240_1.ts and v240.m3u8, the name the master playlist refers to.
    a.push_back(std::string(name) + "_%d.ts");
    a.push_back(std::string(name) + ".m3u8");
    ffmpeg(a, hls);
  }
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac", "-b:a", "64k", "-vn", "-f", "hls",
          "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename", "a_%d.ts", "audio.m3u8"},
         hls);
  write_file(hls / "master.m3u8",
             "#EXTM3U\n#EXT-X-VERSION:3\n"
             "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,AUTOSELECT=YES,"
             "URI=\"audio.m3u8\"\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=426x240,CODECS=\"avc1.42c015,mp4a.40.2\",AUDIO=\"aud\"\n"
             "v240.m3u8\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=640x360,CODECS=\"avc1.42c01e,mp4a.40.2\",AUDIO=\"aud\"\n"
             "v360.m3u8\n");
  // The media is shared by many servers, each with its own port, so the pages carry {{BASE}} where
  // an address would stand.
  write_file(dir / "page.html",
             "<!DOCTYPE html><html><head><title>Page title</title>\n"
             "<script type=\"application/ld+json\">\n"
             "{\"@context\":\"https://schema.org\",\"@type\":\"VideoObject\",\"name\":\"Тестовое видео\","
             "\"description\":\"Видео для тестов\",\"thumbnailUrl\":\"{{BASE}}/thumb.jpg\",\"uploadDate\":\"2024-05-06\","
             "\"duration\":\"PT2S\",\"contentUrl\":\"{{BASE}}/clip.mp4\","
             "\"author\":{\"@type\":\"Person\",\"name\":\"Автор Тестов\"}}\n"
             "</script></head><body><p>x</p></body></html>\n");
  write_file(dir / "two.html",
             "<!DOCTYPE html><html><head><title>Two videos</title></head><body>\n"
             "<video src=\"{{BASE}}/clip.mp4\"></video>\n<video src=\"{{BASE}}/clip2.mp4\"></video>\n</body></html>\n");
}

std::string source_file(const std::string& name) { return std::string(KX_TEST_SOURCE_DIR) + "/support/" + name; }

}  // namespace

// The fallback is a bare name, which needs a start that searches PATH, as run() does.
stdfs::path system_ffmpeg() {
  if (stdfs::exists("/usr/bin/ffmpeg")) return "/usr/bin/ffmpeg";
  return "ffmpeg";
}

stdfs::path real_yt_dlp() {
  if (stdfs::exists("/usr/bin/yt-dlp")) return "/usr/bin/yt-dlp";
  return "yt-dlp";
}

// A failed probe and a file without streams both give an empty array, so a test should check for
// the streams it expects rather than for an error.
json::Json probe_streams(const stdfs::path& file) {
  platform::Command cmd;
  cmd.program = "ffprobe";
  cmd.search_path = true;
  cmd.args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width", "-of", "json", file.string()};
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  auto out = platform::run_captured(cmd);
  if (!out || !out->status.success()) return json::Json::array();
  return json::Json::parse(out->out).value("streams", json::Json::array());
}

// Decodes into the null muxer, so nothing is written and standard error holds only the errors
// found. A run that fails gets a prefix, so the result is not empty even when ffmpeg printed
// nothing.
std::string decode_errors(const stdfs::path& file) {
  platform::Command cmd;
  cmd.program = system_ffmpeg();
  cmd.args = {"-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"};
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  auto out = platform::run_captured(cmd);
  if (!out) return "not run: " + out.error();
  return out->status.success() ? out->err : "failed: " + out->err;
}

void use_tools(const AppHandle& app, const stdfs::path& yt_dlp, const stdfs::path& ffmpeg) {
  config::RuntimeConfig c;
  c.custom_yt_dlp_path = yt_dlp.string();
  c.custom_ffmpeg_path = ffmpeg.string();
  c.disable_auto_update = true;
  auto r = config::set_runtime_config(app, c);
  if (!r) throw std::runtime_error("set_runtime_config: " + r.error());
}

// The counter keeps several fakes in one folder apart: the first in a process is fake-yt-dlp-0
// with fake-yt-dlp-0.scenario.json, and its records add .calls.jsonl and .children to that
// scenario name.
FakeYtDlp::FakeYtDlp(const stdfs::path& dir, const json::Json& runs) {
  static int n = 0;
  auto base = dir / ("fake-yt-dlp-" + std::to_string(n++));
  scenario_ = base.string() + ".scenario.json";
  program_ = base;
  write_file(scenario_, json::Json{{"runs", runs}}.dump());
  // exec makes Python take over the shell's process, so the pid the application started is the
  // script's own. The scenario path in the arguments is also what marker() lets a process search
  // find.
  write_file(program_, "#!/bin/sh\nexec python3 '" + source_file("fake_yt_dlp.py") + "' '" + scenario_.string() +
                           "' \"$@\"\n");
  make_executable(program_);
}

std::vector<json::Json> FakeYtDlp::calls() const {
  std::vector<json::Json> out;
  for (const auto& line : complete_lines(scenario_.string() + ".calls.jsonl"))
    if (!line.empty()) out.push_back(json::Json::parse(line));
  return out;
}

std::vector<std::uint32_t> FakeYtDlp::children() const {
  std::vector<std::uint32_t> out;
  for (const auto& line : complete_lines(scenario_.string() + ".children")) out.push_back(std::stoul(line));
  return out;
}

const stdfs::path& media_root() {
  // The static runs this once per process, and the file lock orders the processes among
  // themselves. If it throws, the static stays unset and the next call tries again.
  static const stdfs::path root = [] {
    stdfs::path dir = stdfs::weakly_canonical(stdfs::path(KX_TEST_BIN_DIR) / ".." / "test-media-v2");
    stdfs::create_directories(dir.parent_path());
    auto lock_path = dir.string() + ".lock";
    // The lock file sits beside the media folder because that folder is removed and replaced under
    // the lock. O_CLOEXEC keeps the ffmpeg children from inheriting the descriptor and the lock
    // with it.
    int fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + lock_path);
    ::flock(fd, LOCK_EX);
    try {
      // Checked only with the lock held, so a process that waited finds the finished folder and
      // skips the work. A folder with this mark is reused as it is: changes to make_media() show
      // only under a new folder name or once the old folder is gone.
      if (!stdfs::exists(dir / "done")) {
        auto tmp = stdfs::path(dir.string() + ".tmp-" + std::to_string(::getpid()));
        stdfs::remove_all(tmp);
        make_media(tmp);
        // The mark is written last and the rename puts the whole folder in place at once. The old
        // folder has to go first, since a rename cannot replace a folder that has content.
        write_file(tmp / "done", "");
        stdfs::remove_all(dir);
        stdfs::rename(tmp, dir);
      }
    } catch (...) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      throw;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return dir;
  }();
  return root;
}

MediaServer::MediaServer(const stdfs::path& root) {
  static int n = 0;
  auto base = stdfs::temp_directory_path() / ("kx-media-server-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  log_ = base.string() + ".log";
  gates_ = base.string() + ".gates";
  write_file(log_, "");
  stdfs::create_directories(gates_);
  auto server = start_script_server("media_server.py",
                                    {root.string(), "--log", log_.string(), "--gate-dir", gates_.string()});
  child_ = std::move(server.child);
  const auto& line = server.first_line;
  // The server's first output line is its port; std::stoi throws when it does not start with a
  // number.
  port_ = std::stoi(line);
}

MediaServer::~MediaServer() {
  // The server goes first, while its log and gate folder still exist. The removals take an error
  // code so that a failure cannot throw out of the destructor.
  child_.reset();  // killed on drop
  std::error_code ec;
  stdfs::remove(log_, ec);
  stdfs::remove_all(gates_, ec);
}

std::string MediaServer::gated_url(std::string_view token, std::string_view name) const {
  return url("gate/" + std::string(token) + "/" + std::string(name));
}

std::string MediaServer::cut_url(std::string_view token, std::string_view name) const {
  return url("cut/" + std::string(token) + "/" + std::string(name));
}

// The token is used as a file name here and as a path segment in gated_url() and cut_url(), so it
// must be a plain name without slashes. One token opens both kinds of URL, and the gate stays open
// for the life of the server.
void MediaServer::open_gate(std::string_view token) const { write_file(gates_ / std::string(token), ""); }

std::string MediaServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::vector<std::string> MediaServer::requests() const { return complete_lines(log_); }

std::vector<std::pair<std::uint32_t, std::string>> command_lines() {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are numbers throughout: "self" or "." leaves *end on a character and
    // is skipped.
    if (*end || pid <= 0 || static_cast<std::uint32_t>(pid) == self) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto line = ss.str();
    // /proc ends each argument with a zero byte, so "sleep", "60" becomes "sleep 60 " and a search
    // text may span arguments. Kernel threads, zombies and processes that ended since the folder
    // was read give an empty text and are dropped below.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty()) out.emplace_back(static_cast<std::uint32_t>(pid), std::move(line));
  }
  ::closedir(d);
  return out;
}

// A plain substring match over the whole machine, so the text must be particular to one test, such
// as a path in its own folder.
std::vector<std::uint32_t> processes_mentioning(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (auto& [pid, line] : command_lines()) {
    if (line.find(text) == std::string::npos) continue;
    if (!platform::process_alive(pid)) continue;  // zombie or gone
    out.push_back(pid);
  }
  return out;
}

bool wait_no_processes(std::string_view text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so even a zero timeout gets one real check.
    if (processes_mentioning(text).empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool is_final_status(std::string_view s) {
  return s == "done" || s == "paused" || s == "cancelled" || s.rfind("error: ", 0) == 0;
}

std::vector<json::Json> progress_of(const EventRecorder& events, const std::string& job_id) {
  std::vector<json::Json> out;
  // The name is tested first because value() throws on a payload that is not an object, which
  // other events may carry.
  for (auto& e : events.events())
    if (e.name == "download-progress" && e.payload.value("job_id", std::string()) == job_id) out.push_back(e.payload);
  return out;
}

std::optional<json::Json> wait_final(const EventRecorder& events, const std::string& job_id,
                                     std::chrono::milliseconds timeout) {
  auto is_final = [&](const Event& e) {
    return e.name == "download-progress" && e.payload.value("job_id", std::string()) == job_id &&
           is_final_status(e.payload.value("status", std::string()));
  };
  // wait_for() only says that a match exists, so the loop below fetches it. Both start at the
  // first event: for a job paused and then resumed under the same id, the earlier "paused" payload
  // is returned.
  if (!events.wait_for(is_final, timeout)) return std::nullopt;
  for (auto& e : events.events())
    if (is_final(e)) return e.payload;
  return std::nullopt;
}

json::Json download_to_end(const TestApp& t, const downloader::DownloadArgs& args, std::chrono::milliseconds timeout) {
  auto id = downloader::download_video(t.app, args);
  EXPECT_TRUE(id.ok()) << id.error();
  // An id chosen in args takes precedence over the returned one. Failures are recorded with
  // EXPECT, as gtest's ASSERT macros cannot be used in a function that returns a value, so the
  // caller goes on and may receive a null Json.
  auto f = wait_final(*t.events, args.job_id.value_or(id.ok() ? *id : std::string()), timeout);
  EXPECT_TRUE(f) << "no final event";
  return f ? *f : json::Json();
}

// The old folder is stored before the switch. The current folder belongs to the whole process, so
// relative paths in other threads change too while this object lives.
CurrentFolder::CurrentFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

CurrentFolder::~CurrentFolder() { std::filesystem::current_path(before_); }

}  // namespace kx::test
