// Commands that race each other: the one download slot is claimed once, and pause, cancel and a new
// download that cross end with one final event per job and a free slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/runtime.h"
#include "downloader/download.h"
#include "downloader/download_slot.h"
#include "app/managed_states.h"
#include "resumable/resumable.h"
#include "support/invoke.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// One printed progress line, 10 of 100 bytes, gives a test an event to wait for while the job
// stays far from finished.
const Json kProgress = {{"out", "{kx_mark}[ITEM]/[PROGRESS]{\"downloaded_bytes\": 10, \"total_bytes\": 100}\n"}};

// A yt-dlp that reports once and then works (quietly) until it is killed.
Json busy_run() { return Json::array({Json::array({kProgress, Json{{"sleep", 600}}})}); }

// Counts the recorded events of one job whose status is final. An event without a status is tested
// as an empty string. The racing test needs the count, because waiting for a final event cannot
// show that a second one followed.
std::size_t finals(const test::EventRecorder& events, const std::string& job) {
  std::size_t n = 0;
  for (auto& p : test::progress_of(events, job)) n += test::is_final_status(p.value("status", ""));
  return n;
}

TEST(Concurrency, AHundredDownloadCallsAtOnceClaimTheSlotOnce) {
  test::TempDir home;
  auto folder = home / "videos";
  stdfs::create_directories(folder);
  test::FakeYtDlp fake(home.path(), busy_run());
  test::InvokeSession s(home.path());
  auto set = s.call("set_runtime_config", {{"config",
                                           {{"custom_yt_dlp_path", fake.path().string()},
                                            {"custom_ffmpeg_path", test::system_ffmpeg().string()},
                                            {"disable_auto_update", true}}}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  // All hundred requests are sent before any reply is read, so the calls overlap instead of
  // running one after another.
  std::vector<int> requests;
  for (int i = 0; i < 100; ++i)
    requests.push_back(s.send("download_video", {{"jobId", "job-" + std::to_string(i)},
                                                 {"url", "https://vimeo.com/" + std::to_string(i)},
                                                 {"formatId", "best"},
                                                 {"outputDir", folder.string()},
                                                 {"isAudioOnly", false}}));
  std::vector<std::string> winners;
  int busy = 0;
  // Each reply must be either the winner's job id or the busy error; anything else fails the test
  // at once. One winner and 99 refusals account for all 100 calls.
  for (int r : requests) {
    auto reply = s.reply(r);
    if (reply.contains("ok")) winners.push_back(reply["ok"]);
    else if (reply["err"] == kBusy) ++busy;
    else ADD_FAILURE() << reply.dump();
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(busy, 99);
  auto winner = winners.front();
  // The winner's progress event shows that its yt-dlp is running, so the job file and the list of
  // calls are read only after this point.
  ASSERT_TRUE(s.wait_event("download-progress", [&](const Json& p) { return p.value("job_id", "") == winner; }));
  // Only the winner was recorded and only its yt-dlp ever ran.
  auto jobs = resumable::parse(test::read_file(home / "com.korvex.app" / "resumable.json"));
  ASSERT_TRUE(jobs.ok()) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().id, winner);
  EXPECT_EQ(fake.calls().size(), 1u);

  (void)s.call("cancel_download");
  // The predicate accepts a final status from any job, so a refused job that wrongly reported an
  // end would show up in the job id check below.
  auto end = s.wait_event("download-progress", [&](const Json& p) { return test::is_final_status(p.value("status", "")); });
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["job_id"], winner);
  EXPECT_EQ((*end)["status"], "cancelled");
  for (auto& e : s.events()) {
    if (e["event"] == "download-progress") {
      EXPECT_EQ(e["payload"]["job_id"], winner) << e.dump();
    }
  }
  EXPECT_EQ(s.finish(), 0);
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
}

TEST(Concurrency, PauseCancelAndANewDownloadRacingEndWithOneFinalEventPerJob) {
  test::TestApp t;
  auto folder = t.dir / "videos";
  stdfs::create_directories(folder);
  test::FakeYtDlp fake(t.dir.path(), busy_run());
  test::use_tools(t.app, fake.path());
  auto args = [&](const std::string& job) {
    DownloadArgs a;
    a.job_id = job;
    a.url = "https://vimeo.com/" + job;
    a.format_id = "best";
    a.output_dir = folder.string();
    return a;
  };
  // Only jobs that really started are listed here, since a refused one owes no final event.
  std::vector<std::string> jobs;
  for (int trial = 0; trial < 12; ++trial) {
    auto first = "first-" + std::to_string(trial), second = "second-" + std::to_string(trial);
    ASSERT_TRUE(download_video(t.app, args(first)).ok());
    jobs.push_back(first);
    // The race starts only once the first job has reported, so pause and cancel meet a running
    // download.
    ASSERT_TRUE(t.events->wait_for([&](const test::Event& e) { return e.payload.value("job_id", "") == first; }));
    // Which of the three lands first differs from trial to trial.
    std::atomic<bool> go{false};
    std::atomic<bool> second_started{false};
    std::vector<std::thread> racers;
    // Each racer spins on the flag, so all three threads exist before any of them acts.
    racers.emplace_back([&] { while (!go) {} pause_download(t.app); });
    // Only odd trials cancel, and there the cancel must win over the pause: trial 3 expects
    // "cancelled", trial 4 "paused".
    racers.emplace_back([&] { while (!go) {} if (trial % 2) cancel_download(t.app); });
    racers.emplace_back([&] {
      while (!go) {}
      second_started = download_video(t.app, args(second)).ok();
    });
    go = true;
    for (auto& r : racers) r.join();
    auto end = test::wait_final(*t.events, first);
    ASSERT_TRUE(end) << "no final event for " << first;
    EXPECT_EQ((*end)["status"], trial % 2 ? "cancelled" : "paused") << end->dump();
    // The second download may be refused while the first still holds the slot, which is a valid
    // outcome. If it did start, it is cancelled here, as its yt-dlp would otherwise work on for
    // its long sleep.
    if (second_started) {
      jobs.push_back(second);
      cancel_download(t.app);
      ASSERT_TRUE(test::wait_final(*t.events, second));
    }
    // The slot is looked at only after the runtime is idle, because a final event alone does not
    // prove that the job's work has wound up.
    t.app.runtime().wait_idle();
    EXPECT_FALSE(*t.app.download_state().active_download.lock()) << "trial " << trial << ": the slot stayed taken";
  }
  // Counting after the last trial also catches a duplicate final event that arrived late, during a
  // later trial.
  for (auto& j : jobs) EXPECT_EQ(finals(*t.events, j), 1u) << j;
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
}

}  // namespace
}  // namespace kx::downloader
