// Overlapping metadata fetches: only the newest keeps its yt-dlp running.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/managed_states.h"
#include "app/runtime.h"
#include "commands/command_surface.h"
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
  // ...and cancel_fetch_info reaches the one left.
  std::vector<std::uint32_t> running;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; running.size() != 1;) {
    running = test::processes_mentioning(fake.marker());
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << running.size() << " yt-dlp processes running";
  }
  ASSERT_TRUE(cancel_fetch_info(t.app).ok());
  for (auto deadline = std::chrono::steady_clock::now() + 120s; cancelled.load() < kCalls;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(test::wait_no_processes(fake.marker()));
}

// Fetches through the command surface over a fake yt-dlp whose every fetch hangs until killed;
// no fake is left behind, whatever a test leaves running.
class SurfaceFetches : public ::testing::Test {
 protected:
  SurfaceFetches() { test::use_tools(t.app, fake.path()); }
  ~SurfaceFetches() override {
    for (auto pid : test::processes_mentioning(fake.marker())) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  // Sends one call as the page does; its answer arrives on the future.
  std::future<Result<Json>> dispatch(const char* name, const Json& args) {
    auto reply = std::make_shared<std::promise<Result<Json>>>();
    auto answer = reply->get_future();
    EXPECT_TRUE(surface.handle(name, args, [reply](Result<Json> r) { reply->set_value(std::move(r)); }));
    return answer;
  }

  test::TestApp t;
  test::FakeYtDlp fake{t.dir.path(), Json::array({Json::array({Json{{"sleep", 600}}})})};
  commands::CommandSurface surface{t.app};
};

// Two fetches dispatched A then B, over and over: B is the newer and is never the one cancelled,
// whichever of the two tasks begins first or starts its yt-dlp first.
TEST_F(SurfaceFetches, TheFetchDispatchedLaterWinsEveryPair) {
  auto dispatch_fetch = [&](const std::string& url) { return dispatch("get_video_info", Json{{"url", url}}); };
  for (int pair = 0; pair < 20; ++pair) {
    auto b_url = "https://vimeo.com/b-" + std::to_string(pair);
    auto a = dispatch_fetch("https://vimeo.com/a-" + std::to_string(pair));
    auto b = dispatch_fetch(b_url);
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready) << "pair " << pair << ": A was not ended";
    EXPECT_EQ(a.get().error(), "Запрос отменён") << "pair " << pair;
    // B's yt-dlp runs on, and it is the one a cancel reaches.
    std::vector<std::uint32_t> running;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; running.size() != 1;) {
      ASSERT_NE(b.wait_for(10ms), std::future_status::ready) << "pair " << pair << ": B answered " << b.get().error();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pair " << pair;
      running = test::processes_mentioning(b_url);
    }
    EXPECT_TRUE(test::processes_mentioning("vimeo.com/a-" + std::to_string(pair)).empty());
    ASSERT_TRUE(surface.handle("cancel_fetch_info", Json::object(), [](Result<Json>) {}));
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(b.get().error(), "Запрос отменён");
    EXPECT_TRUE(test::wait_no_processes(fake.marker()));
  }
  t.app.runtime().wait_idle();
}

// Calls dispatched back to back, in each order many times over: a cancel ends every fetch
// dispatched before it and never the one dispatched after it, whichever task begins first.
TEST_F(SurfaceFetches, ACancelEndsOnlyTheFetchesDispatchedBeforeIt) {
  // A running yt-dlp of `url` whose call is listed and not ended: only a later call can end it now.
  auto runs_on = [&](const std::string& url) {
    auto running = test::processes_mentioning(url);
    if (running.size() != 1) return false;
    auto calls = t.app.download_state().fetch_calls.lock();
    for (auto& c : calls->running)
      if (c->pid == running.front() && !c->ended) return true;
    return false;
  };
  for (std::string order : {"CF", "FCF", "FFCF"}) {
    for (int run = 0; run < 15; ++run) {
      const auto where = order + " run " + std::to_string(run);
      std::vector<std::future<Result<Json>>> fetches;
      std::string last_url;
      std::future<Result<Json>> cancel;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == 'C') {
          cancel = dispatch("cancel_fetch_info", Json::object());
          continue;
        }
        last_url = "https://vimeo.com/" + order + "-" + std::to_string(run) + "-" + std::to_string(i);
        fetches.push_back(dispatch("get_video_info", Json{{"url", last_url}}));
      }
      ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready) << where;
      auto cancelled = cancel.get();
      ASSERT_TRUE(cancelled.ok()) << where << ": " << cancelled.error();
      EXPECT_EQ(*cancelled, nullptr) << where;
      for (std::size_t i = 0; i + 1 < fetches.size(); ++i) {
        ASSERT_EQ(fetches[i].wait_for(30s), std::future_status::ready) << where << ": fetch " << i << " runs on";
        EXPECT_EQ(fetches[i].get().error(), "Запрос отменён") << where << ": fetch " << i;
      }
      auto& last = fetches.back();
      for (auto deadline = std::chrono::steady_clock::now() + 30s; !runs_on(last_url);) {
        ASSERT_NE(last.wait_for(10ms), std::future_status::ready)
            << where << ": the fetch sent after the cancel answered " << last.get().error();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << where;
      }
      // Ended by a cancel sent after it, as the page would.
      ASSERT_TRUE(surface.handle("cancel_fetch_info", Json::object(), [](Result<Json>) {}));
      ASSERT_EQ(last.wait_for(30s), std::future_status::ready) << where;
      EXPECT_EQ(last.get().error(), "Запрос отменён") << where;
      EXPECT_TRUE(test::wait_no_processes(fake.marker())) << where;
    }
  }
  t.app.runtime().wait_idle();
}

}  // namespace
}  // namespace kx::downloader
