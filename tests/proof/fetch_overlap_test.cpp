// Overlapping metadata fetches: only the newest keeps its yt-dlp running.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "app/managed_states.h"
#include "downloader/video_info.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(FetchOverlap, OverlappingFetchesLeaveOnlyTheNewestYtDlpRunning) {
  test::TestApp t;
  // Every fetch hangs until it is killed.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({Json{{"sleep", 600}}})}));
  test::use_tools(t.app, fake.path());
  constexpr int kCalls = 12;
  std::vector<std::thread> calls;
  std::atomic<int> cancelled{0};
  // Whatever happens below, no thread or fake is left behind.
  struct Joiner {
    std::vector<std::thread>& calls;
    std::string marker;
    ~Joiner() {
      for (auto pid : test::processes_mentioning(marker)) ::kill(static_cast<pid_t>(pid), SIGKILL);
      for (auto& c : calls) c.join();
    }
  } joiner{calls, fake.marker()};
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      auto r = get_video_info(t.app, {.url = "https://vimeo.com/" + std::to_string(i)});
      if (!r.ok() && r.error() == "Запрос отменён") ++cancelled;
    });
  // Every fetch but one is killed by a newer one and ends as cancelled...
  for (auto deadline = std::chrono::steady_clock::now() + 120s; cancelled.load() < kCalls - 1;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << cancelled.load() << " of " << kCalls - 1 << " older fetches ended; yt-dlp processes running: "
        << test::processes_mentioning(fake.marker()).size();
    std::this_thread::sleep_for(10ms);
  }
  // ...and the one left is the one whose id the state holds, so cancel_fetch_info reaches it.
  std::vector<std::uint32_t> running;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; running.size() != 1;) {
    running = test::processes_mentioning(fake.marker());
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << running.size() << " yt-dlp processes running";
  }
  auto held = *t.app.download_state().fetch_pid.lock();
  EXPECT_EQ(held, running.front());
  ASSERT_TRUE(cancel_fetch_info(t.app).ok());
  for (auto deadline = std::chrono::steady_clock::now() + 120s; cancelled.load() < kCalls;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  EXPECT_FALSE(*t.app.download_state().fetch_pid.lock());
}

}  // namespace
}  // namespace kx::downloader
