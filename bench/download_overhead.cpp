// Wrapper overhead of the download road on a real download: one ~200 MB local file served on
// 127.0.0.1, fetched by the system's yt-dlp with the same argument list run bare (output to
// /dev/null) and through download_video (the task reads every line, folds it and emits events,
// which a sink serialises as the shell would), side by side, alternating, several rounds.
// Reports the wall-time ratio (wrapped / bare) and our own CPU time as a share of yt-dlp's
// (yt-dlp and the ffmpeg it runs for --embed-metadata).
//
// Usage: download_overhead [ROUNDS]   (default 5). Needs python3, yt-dlp and ffmpeg on PATH.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/logger.h"
#include "app/runtime.h"
#include "config/runtime_config.h"
#include "downloader/download.h"
#include "downloader/progress.h"
#include "platform/process.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Times two ways of running the same yt-dlp download and prints how far the second lags behind the
// first. main prepares the test file, a local server child, the launcher script and the app
// handle; then bare() spawns the launcher directly, while wrapped() goes through download_video.
// Both return a Sample built from differences of clock and CPU readings. A wrapped run ends when
// the emit callback sets final_seen under the mutex and wakes the waiting main thread, and
// PhaseSink supplies the log timestamps that split that run. The server must have printed its port
// before the URL and argument list can be built.
const stdfs::path kSourceRoot = stdfs::path(__FILE__).parent_path().parent_path();

// Adds user and system time, whole seconds and microseconds apart: 1 s + 2 s and 300000 + 400000
// µs give 3.7. The counters are cumulative, so callers subtract an earlier reading. With
// RUSAGE_CHILDREN a process counts only once it has ended and been waited for.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// args must not be empty, since its first element is the program, looked up on PATH. A failed
// start and a non-zero exit both end the benchmark with status 1.
void run_or_die(std::vector<std::string> args) {
  kx::platform::Command cmd;
  cmd.program = args.front();
  cmd.search_path = true;
  cmd.args.assign(args.begin() + 1, args.end());
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  auto out = kx::platform::run_captured(cmd);
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "%s failed: %s\n", args.front().c_str(), out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

// The same launcher the tests use: Debian's yt-dlp 2023.03.04 has no "--color".
stdfs::path write_launcher(const stdfs::path& dir) {
  // The loop's word list is expanded before the first pass, so that pass can clear the positional
  // parameters and rebuild them while looping. Options before "--" lose --color and the word after
  // it: "--color never -o x -- URL" becomes "-o x -- URL". After "--" everything is kept.
  auto p = dir / "yt-dlp-system";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before anything tries to execute it.
  std::ofstream(p) << "#!/bin/sh\nfirst=1; skip=0; seen=0\nfor a in \"$@\"; do\n"
                      "  if [ $first = 1 ]; then set --; first=0; fi\n"
                      "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
                      "  if [ $seen = 0 ] && [ \"$a\" = --color ]; then skip=1; continue; fi\n"
                      "  [ \"$a\" = -- ] && seen=1\n  set -- \"$@\" \"$a\"\ndone\nexec yt-dlp \"$@\"\n";
  stdfs::permissions(p, stdfs::perms::owner_all);
  return p;
}

// Notes when the task's milestones are logged, to split a wrapped run into its phases.
class PhaseSink final : public kx::log::Observer {
 public:
  // Each wrapped run overwrites the last three, and wrapped() reads them only after wait_idle().
  Clock::time_point started, spawned, exited, finished;

  void record(kx::log::Level, std::string_view, std::string_view text) override {
    // The clock is read before the text is compared, so matching adds nothing to the timestamp.
    auto now = Clock::now();
    // rfind with start 0 is a prefix test. These prefixes must agree with the wording of the log
    // lines, or a phase keeps an old time and its figure is meaningless.
    if (text.rfind("yt-dlp attempt #1", 0) == 0) spawned = now;
    else if (text.rfind("Attempt #1: status=", 0) == 0) exited = now;
    else if (text.rfind("Загрузка завершена", 0) == 0) finished = now;
  }
};

// All in seconds. For a wrapped run, wall stops at the final event, while the CPU figures also
// cover the work up to wait_idle().
struct Sample {
  double wall = 0;
  double self_cpu = 0;
  double child_cpu = 0;
};

// Takes a copy, so sorting leaves the caller's per-round order alone. {4, 1, 3, 2} gives (2 + 3) /
// 2 = 2.5, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, which is raised to 1, so there is at least one
  // round to take minima and medians from.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto work = stdfs::temp_directory_path() / "kx-bench-overhead";
  auto media = work / "media";
  auto out_dir = work / "out";
  stdfs::create_directories(media);
  stdfs::create_directories(out_dir);
  auto big = media / "big200.mp4";
  // The directory name is fixed, so a later run finds the file and skips the encoding. Lossless
  // coding of moving noise is what makes 18 seconds of small video so large.
  if (!stdfs::exists(big)) {
    std::fprintf(stderr, "making %s (once)...\n", big.c_str());
    run_or_die({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=640x360:rate=25:duration=18", "-f", "lavfi", "-i", "sine=duration=18", "-vf",
                "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p",
                "-c:a", "aac", "-shortest", big.string()});
  }
  auto size = stdfs::file_size(big);

  kx::platform::Command server_cmd;
  server_cmd.program = "python3";
  server_cmd.search_path = true;
  server_cmd.args = {(kSourceRoot / "tests/support/media_server.py").string(), media.string()};
  server_cmd.pipe_stdout = true;
  auto server = kx::platform::Child::spawn(server_cmd);
  if (!server) return std::fprintf(stderr, "server: %s\n", server.error().c_str()), 1;
  std::string port;
  // A read may return part of the line, so chunks are joined until the newline arrives: "80" and
  // then "12\n" make port 8012.
  while (port.find('\n') == std::string::npos)
    for (auto& c : (*server)->read(std::chrono::milliseconds(100))) port += c.data;
  std::string url = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/big200.mp4";

  auto launcher = write_launcher(work);
  auto phases = std::make_shared<PhaseSink>();
  kx::log::attach(phases);
  double before_spawn = 0, after_exit = 0, exit_to_log = 0;
  // m guards the flag, the status and the counters that the emit callback changes. They are
  // declared before app, so they outlive it and the references the callback holds.
  std::mutex m;
  std::condition_variable cv;
  bool final_seen = false;
  std::string final_status;
  std::size_t events = 0, event_bytes = 0;
  kx::AppHandle::Options o;
  o.local_data_root = work / "app";
  o.emit = [&](std::string_view, const nlohmann::ordered_json& payload) {
    auto text = payload.dump();  // what the shell does with every event
    std::lock_guard lock(m);
    ++events;
    event_bytes += text.size();
    auto status = payload.value("status", std::string());
    // Anything but these two statuses ends the wait, so a failed download or a payload without a
    // status wakes wrapped() too instead of leaving it blocked.
    if (status != "downloading" && status != "merging") {
      final_seen = true;
      final_status = status;
      cv.notify_all();
    }
  };
  auto app = kx::AppHandle::create(std::move(o));
  kx::config::RuntimeConfig cfg;
  cfg.custom_yt_dlp_path = launcher.string();
  cfg.custom_ffmpeg_path = "/usr/bin/ffmpeg";
  cfg.disable_auto_update = true;
  if (auto r = kx::config::set_runtime_config(app, cfg); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;

  kx::downloader::DownloadArgs a;
  a.url = url;
  a.format_id = "best";
  a.output_dir = out_dir.string();
  // Built from the same DownloadArgs that wrapped() passes to download_video. The "--" added after
  // it keeps the URL from being read as an option.
  auto yt_args = kx::downloader::build_download_args(a, stdfs::path("/usr/bin/ffmpeg"), {}, kx::downloader::make_run_marker());
  yt_args.push_back("--");
  yt_args.push_back(url);

  // Runs before each download, because yt-dlp skips a file it finds already complete and the run
  // would then measure nothing.
  auto clear_out = [&] {
    for (auto& e : stdfs::directory_iterator(out_dir)) stdfs::remove_all(e.path());
  };
  auto bare = [&]() -> Sample {
    clear_out();
    kx::platform::Command cmd;
    cmd.program = "/bin/sh";
    // The first word after the script text becomes $0, here the launcher, and the rest become
    // "$@". exec replaces the shell, so no extra process stays between the benchmark and the
    // launcher.
    cmd.args = {"-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", launcher.string()};
    cmd.args.insert(cmd.args.end(), yt_args.begin(), yt_args.end());
    double c0 = cpu_seconds(RUSAGE_CHILDREN), s0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto child = kx::platform::Child::spawn(cmd);
    if (!child) std::exit(1);
    // The child has to be waited for before RUSAGE_CHILDREN is read below, or its CPU time would
    // be missing from the difference.
    auto st = (*child)->wait();
    Sample s{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_SELF) - s0,
             cpu_seconds(RUSAGE_CHILDREN) - c0};
    if (!st || !st->success()) std::fprintf(stderr, "bare run failed\n");
    return s;
  };
  auto wrapped = [&]() -> Sample {
    clear_out();
    {
      std::lock_guard lock(m);
      // Cleared before the download starts; a true left from the previous round would end the wait
      // at once.
      final_seen = false;
    }
    double c0 = cpu_seconds(RUSAGE_CHILDREN), s0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto id = kx::downloader::download_video(app, a);
    if (!id) std::fprintf(stderr, "download_video: %s\n", id.error().c_str()), std::exit(1);
    {
      std::unique_lock lock(m);
      // The predicate covers a final event that arrives before the wait begins, as well as
      // spurious wake-ups.
      cv.wait(lock, [&] { return final_seen; });
    }
    auto t1 = Clock::now();
    double wall = std::chrono::duration<double>(t1 - t0).count();
    // The end time is already taken, so this wait does not lengthen wall. It lets the task finish
    // before the phase times and CPU counters are read.
    app.runtime().wait_idle();
    before_spawn += std::chrono::duration<double>(phases->spawned - t0).count();
    after_exit += std::chrono::duration<double>(t1 - phases->exited).count();
    exit_to_log += std::chrono::duration<double>(phases->finished - phases->exited).count();
    Sample s{wall, cpu_seconds(RUSAGE_SELF) - s0, cpu_seconds(RUSAGE_CHILDREN) - c0};
    if (final_status != "done") std::fprintf(stderr, "wrapped run ended with %s\n", final_status.c_str());
    return s;
  };

  std::printf("file %.1f MB from %s, %d rounds (order alternates)\n", static_cast<double>(size) / 1e6, url.c_str(), rounds);
  std::printf("round   bare s  wrapped s   ratio   our CPU ms  yt-dlp CPU s (wrapped)  events\n");
  (void)bare();  // warm the page cache and Python's imports
  std::vector<double> ratios, shares, bare_walls, wrapped_walls;
  double self_total = 0, child_total = 0;
  for (int r = 0; r < rounds; ++r) {
    // events keeps growing over the whole benchmark, so a round's count is a difference. bare()
    // emits none, so its place in the round does not matter.
    std::size_t events_before;
    {
      std::lock_guard lock(m);
      events_before = events;
    }
    Sample b, w;
    // Swapping the order means that slow drift, such as a warming CPU, does not always fall on the
    // same side.
    if (r % 2 == 0) {
      b = bare();
      w = wrapped();
    } else {
      w = wrapped();
      b = bare();
    }
    std::size_t round_events;
    {
      std::lock_guard lock(m);
      round_events = events - events_before;
    }
    ratios.push_back(w.wall / b.wall);
    shares.push_back(w.self_cpu / w.child_cpu);
    bare_walls.push_back(b.wall);
    wrapped_walls.push_back(w.wall);
    self_total += w.self_cpu;
    child_total += w.child_cpu;
    std::printf("%5d  %7.3f  %9.3f  %6.3f  %11.1f  %22.3f  %6zu\n", r + 1, b.wall, w.wall, w.wall / b.wall,
                w.self_cpu * 1e3, w.child_cpu, round_events);
  }
  std::printf("median wall: bare %.3f s, wrapped %.3f s; median ratio %.3f (min %.3f, max %.3f)\n", median(bare_walls),
              median(wrapped_walls), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("wrapped run, mean per round: %.1f ms from the call to yt-dlp's start (checks, resumable.json), "
              "%.1f ms from yt-dlp's exit to the final event (%.1f ms of it before the final log line)\n",
              1e3 * before_spawn / rounds, 1e3 * after_exit / rounds, 1e3 * exit_to_log / rounds);
  // The overall share divides the totals, so longer rounds weigh more. Rounds of 0.1 s over 2 s
  // and 0.3 s over 4 s give 6.67 % overall, but a median of 6.25 %.
  std::printf("our CPU as a share of yt-dlp's: %.2f %% overall (median per round %.2f %%)\n",
              100.0 * self_total / child_total, 100.0 * median(shares));
  // Removes the last download; the generated media file stays for the next run.
  clear_out();
  return 0;
}
