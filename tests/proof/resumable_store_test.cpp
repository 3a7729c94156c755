// resumable.json under faults and overlap: a process killed at any point of a save leaves one whole
// list that still holds every job nobody removed, and operations that overlap inside the process
// lose no change of another.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "resumable/resumable.h"
#include "support/invoke.h"
#include "support/test_app.h"

namespace kx::resumable {
namespace {

namespace stdfs = std::filesystem;

ResumableJob job(const std::string& id, const stdfs::path& folder, std::size_t title_bytes = 0) {
  ResumableJob j;
  j.id = id;
  j.url = "https://vimeo.com/" + id;
  j.format_id = "bestvideo[height<=720]+bestaudio/best[height<=720]";
  j.output_dir = folder.string();
  j.subtitles_langs = "ru,en";
  // A long title makes a save take long enough for kills to land inside it.
  j.title = std::string(title_bytes, 't') + id;
  j.created_at = 1700000000;
  j.file_tag = "kx-00c0ffee";  // stored with its tag, as every job is now
  return j;
}

TEST(ResumableCrashConsistency, KilledSavesKeepAWholeListAndEveryStoredJob) {
  test::TempDir home;
  auto data = home / "com.korvex.app";
  auto file = data / "resumable.json";
  stdfs::create_directories(home / "videos");
  constexpr int kClearable = 30;
  std::vector<ResumableJob> initial{job("keep", home / "videos", 2000)};
  for (int i = 0; i < kClearable; ++i) initial.push_back(job("gone-" + std::to_string(i), home / "videos", 2000));
  stdfs::create_directories(data);
  test::write_file(file, serialize(initial));

  std::mt19937 rng(4242);
  int trials = 0, interrupted = 0, progressed = 0;
  std::size_t before = initial.size();
  for (; trials < 200; ++trials) {
    std::set<std::string> cleared;  // clears that replied before the kill
    {
      test::InvokeSession s(home.path());
      (void)s.call("list_resumable");  // ready: the kill lands among the clears, not in start-up
      std::map<int, std::string> sent;
      for (int i = 0; i < kClearable; ++i) {
        auto id = "gone-" + std::to_string(i);
        sent[s.send("clear_resumable", {{"id", id}})] = id;
      }
      // Kill after a random number of the clears have replied (plus a little), so the kill points
      // spread over the saves whatever the machine's speed.
      auto collect = [&] {
        (void)s.events();  // reads every line written so far
        for (auto& [request, id] : sent) {
          if (cleared.count(id)) continue;
          try {
            (void)s.reply(request, std::chrono::milliseconds(0));
            cleared.insert(id);
          } catch (const std::runtime_error&) {
          }
        }
      };
      const std::size_t wait_for_replies = rng() % kClearable;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (cleared.size() < wait_for_replies && std::chrono::steady_clock::now() < deadline) {
        collect();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      collect();
    }  // SIGKILL wherever the saves are
    auto jobs = parse(test::read_file(file));
    ASSERT_TRUE(jobs.ok()) << "trial " << trials << ": " << jobs.error();
    ASSERT_FALSE(jobs->empty());
    EXPECT_EQ(jobs->front(), initial.front()) << "trial " << trials << ": the stored job was lost or changed";
    for (auto& j : *jobs) {
      ASSERT_FALSE(cleared.count(j.id)) << "trial " << trials << ": " << j.id << " was cleared, yet came back";
      auto known = std::find(initial.begin(), initial.end(), j) != initial.end();
      ASSERT_TRUE(known) << "trial " << trials << ": a job that was never stored: " << j.id;
    }
    ASSERT_LE(jobs->size(), before) << "trial " << trials << ": a removed job came back";
    if (jobs->size() < before) ++progressed;
    if (jobs->size() > 1) ++interrupted;
    before = jobs->size();
    // Once every clearable job is gone, put them back for the next trials.
    if (before == 1) {
      test::write_file(file, serialize(initial));
      before = initial.size();
    }
  }
  RecordProperty("kill_trials", trials);
  // Kills must have let some saves through and stopped others, or the test showed nothing.
  EXPECT_GT(progressed, 0);
  EXPECT_GT(interrupted, 0);
}

// A download task records its destinations while the page lists, clears and starts other jobs:
// every change of each of them is in the file at the end.
TEST(ResumableOverlap, NoOperationLosesAnotherOnesChange) {
  test::TestApp t;
  auto folder = t.dir / "videos";
  stdfs::create_directories(folder);
  constexpr int kDestinations = 150, kNew = 40, kOld = 40, kStale = 40;
  std::vector<ResumableJob> seed{job("task", folder)};
  for (int i = 0; i < kOld; ++i) seed.push_back(job("old-" + std::to_string(i), folder));
  ASSERT_TRUE(save(t.app, seed).ok());

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kDestinations; ++i) record_destinations(t.app, "task", {(folder / ("part-" + std::to_string(i))).string()});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kNew; ++i) upsert(t.app, job("new-" + std::to_string(i), folder));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kOld; ++i) clear_resumable(t.app, "old-" + std::to_string(i));
  });
  int offered_away = 0;
  threads.emplace_back([&] {
    // A job whose folder is away, then a listing that leaves it out and keeps it.
    for (int i = 0; i < kStale; ++i) {
      upsert(t.app, job("stale-" + std::to_string(i), t.dir / "deleted"));
      for (auto& listed : list_resumable(t.app))
        if (listed["id"].get<std::string>().starts_with("stale-")) ++offered_away;
    }
  });
  for (auto& th : threads) th.join();

  auto jobs = load(t.app);
  std::set<std::string> ids;
  for (auto& j : jobs) ids.insert(j.id);
  EXPECT_EQ(jobs.size(), ids.size()) << "a job id is stored twice";
  auto task = std::find_if(jobs.begin(), jobs.end(), [](auto& j) { return j.id == "task"; });
  ASSERT_NE(task, jobs.end()) << "the running download's job was lost";
  std::vector<std::string> want;
  for (int i = 0; i < kDestinations; ++i) want.push_back((folder / ("part-" + std::to_string(i))).string());
  EXPECT_EQ(task->destinations, want);
  EXPECT_EQ(task->last_destination, want.back());
  for (int i = 0; i < kNew; ++i) EXPECT_TRUE(ids.count("new-" + std::to_string(i))) << "new-" << i << " was lost";
  for (int i = 0; i < kOld; ++i) EXPECT_FALSE(ids.count("old-" + std::to_string(i))) << "old-" << i << " came back";
  for (int i = 0; i < kStale; ++i) EXPECT_TRUE(ids.count("stale-" + std::to_string(i))) << "stale-" << i << " was lost";
  EXPECT_EQ(offered_away, 0);
}

}  // namespace
}  // namespace kx::resumable
