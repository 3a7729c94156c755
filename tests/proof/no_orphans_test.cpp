// A storm of start, pause, resume and cancel with the real yt-dlp and ffmpeg on local media: at the
// end no yt-dlp or ffmpeg is left running and no file of a cancelled job is left on disk. The
// processes are looked for; the kill calls are not trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "app/runtime.h"
#include "downloader/download.h"
#include "app/managed_states.h"
#include "downloader/video_info.h"
#include "resumable/resumable.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

struct Storm {
  const char* name;
  bool merged;  // HLS video + audio rendition merged by ffmpeg; else one file held at its half
  int cycles;
  // Every cancel lands while ffmpeg merges: an ffmpeg that, once the merged file is written under
  // its temporary name, holds still until it is killed.
  bool in_merge = false;
  // ... or, the merge done and the merged file in place, while ffmpeg embeds the metadata (the
  // second file written under a temporary name).
  bool in_embedding = false;
};

class NoOrphans : public ::testing::TestWithParam<Storm> {
 protected:
  void SetUp() override {
    stdfs::create_directories(folder);
    if (!GetParam().in_merge) {
      test::use_tools(t.app, test::real_yt_dlp());
      return;
    }
    auto tools = t.dir / "held-ffmpeg";
    stdfs::create_directories(tools);
    auto ffmpeg = test::system_ffmpeg();
    stdfs::create_symlink(ffmpeg.parent_path() / "ffprobe", tools / "ffprobe");
    test::write_file(tools / "ffmpeg",
                     "#!/bin/sh\n"
                     "for a in \"$@\"; do last=$a; done\n"
                     "case \"$last\" in *.temp.mp4)\n"
                     "  echo >> '" + temp_writes.string() + "'\n"
                     "  if [ ! -e '" + merging.string() + "' ] && [ $(wc -l < '" + temp_writes.string() + "') -ge " +
                     (GetParam().in_embedding ? "2" : "1") + " ]; then\n"
                     "    " + ffmpeg.string() + " \"$@\" || exit $?\n"
                     "    : > '" + merging.string() + "'\n"
                     "    while :; do sleep 1; done\n"
                     "  fi;;\n"
                     "esac\n"
                     "exec " + ffmpeg.string() + " \"$@\"\n");
    stdfs::permissions(tools / "ffmpeg", stdfs::perms::owner_all, stdfs::perm_options::add);
    test::use_tools(t.app, test::real_yt_dlp(), tools / "ffmpeg");
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : stdfs::recursive_directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }
  // Waits, from the `from`-th event on, for the job's first "downloading" event or its final one;
  // true for the former.
  bool wait_downloading(const std::string& job, std::size_t from) {
    std::string status;
    EXPECT_TRUE(t.events->wait_for(
        [&](const test::Event& e) {
          if (e.payload.value("job_id", "") != job) return false;
          status = e.payload.value("status", "");
          return status == "downloading" || test::is_final_status(status);
        },
        60s, from))
        << job << ": neither progress nor an end";
    return status == "downloading";
  }
  // The job's first final event from the `from`-th event on.
  Json final_after(const std::string& job, std::size_t from) {
    Json last;
    EXPECT_TRUE(t.events->wait_for(
        [&](const test::Event& e) {
          if (e.payload.value("job_id", "") != job || !test::is_final_status(e.payload.value("status", ""))) return false;
          last = e.payload;
          return true;
        },
        60s, from))
        << job << ": no final event";
    return last;
  }

  test::TestApp t;
  test::MediaServer server;
  stdfs::path folder = t.dir / "storm";
  stdfs::path merging = t.dir / "merging";  // written by the held ffmpeg
  stdfs::path temp_writes = t.dir / "temp-writes";  // a line per file ffmpeg began under a temporary name
};

TEST_P(NoOrphans, StartPauseResumeCancel) {
  const auto storm = GetParam();
  std::mt19937 rng(777);
  int paused = 0, cancelled = 0, merged_done = 0;
  for (int cycle = 0; cycle < storm.cycles; ++cycle) {
    auto job = std::string(storm.name) + "-" + std::to_string(cycle);
    DownloadArgs a;
    a.job_id = job;
    a.url = storm.merged ? server.url("hls/master.m3u8") : server.gated_url("never-" + std::to_string(cycle), "big.mp4");
    a.format_id = storm.merged ? video_selector(480) : "best";
    a.output_dir = folder.string();

    // Start, then pause as soon as bytes flow.
    auto seen = t.events->size();
    ASSERT_TRUE(download_video(t.app, a).ok()) << job;
    if (wait_downloading(job, seen)) pause_download(t.app);
    auto first = final_after(job, seen);
    seen = t.events->size();
    if (first["status"] == "paused") {
      ++paused;
      // Resume with the same job id, then cancel at a random moment (for the merged storm, also
      // while ffmpeg merges).
      stdfs::remove(merging);
      stdfs::remove(temp_writes);
      const auto asked_before = server.requests().size();
      ASSERT_TRUE(download_video(t.app, a).ok()) << job;
      if (storm.in_merge) {
        ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(merging); }, 60s)) << job << ": the merge never began";
      } else if (storm.merged) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
      } else {
        // The resumed yt-dlp asks for the rest of the file. Bytes need not flow: when the pause
        // landed after the whole first half, the held gate sends nothing more.
        const auto path = "GET /gate/never-" + std::to_string(cycle) + "/big.mp4";
        ASSERT_TRUE(test::wait_until(
            [&] {
              auto requests = server.requests();
              return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(std::min(asked_before, requests.size())),
                                 requests.end(), [&](const std::string& r) { return r.rfind(path, 0) == 0; });
            },
            60s))
            << job << ": the resumed run never asked for the file";
      }
      cancel_download(t.app);
      first = final_after(job, seen);
    }
    auto status = first.value("status", "");
    if (status == "cancelled") {
      ++cancelled;
      // No file of the run may stay, the merged file included, wherever the cancel landed.
      EXPECT_TRUE(files().empty()) << job << " left " << testing::PrintToString(files());
      stdfs::remove_all(folder);
      stdfs::create_directories(folder);
    } else {
      // Only the merged storm may finish before a flag is seen.
      ASSERT_TRUE(storm.merged && status == "done") << first.dump();
      ++merged_done;
      stdfs::remove_all(folder);
      stdfs::create_directories(folder);
    }
    // Nothing of the job runs on: yt-dlp's and ffmpeg's command lines name the folder.
    auto left = test::processes_mentioning(folder.string());
    EXPECT_TRUE(left.empty()) << job << ": " << left.size() << " processes left";
    EXPECT_FALSE(*t.app.download_state().active_download.lock());
  }
  t.app.runtime().wait_idle();
  EXPECT_TRUE(test::processes_mentioning(folder.string()).empty());
  EXPECT_TRUE(resumable::load(t.app).empty());
  RecordProperty("paused", paused);
  RecordProperty("cancelled", cancelled);
  RecordProperty("merged_done", merged_done);
  EXPECT_GT(paused, storm.cycles / 2);
  EXPECT_GT(cancelled, 0);
  if (storm.in_merge) {
    EXPECT_EQ(cancelled, paused);  // every resumed run was cancelled in its merge
  }
}

INSTANTIATE_TEST_SUITE_P(Storms, NoOrphans,
                         ::testing::Values(Storm{"single", false, 25}, Storm{"merged", true, 25},
                                           Storm{"in_merge", true, 8, true}, Storm{"in_embedding", true, 4, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kx::downloader
