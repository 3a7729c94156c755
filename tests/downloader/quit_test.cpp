// Quitting the application: every yt-dlp it started (a fetch and a download, each with a child of
// its own) is ended and gone when the quit hook returns, and the download stays resumable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/managed_states.h"
#include "downloader/download.h"
#include "downloader/process_helpers.h"
#include "downloader/video_info.h"
#include "resumable/resumable.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The quit hook closes the process's door to new children for good, so it runs in a child process
// of the test (a death test), which reports the first check that failed as its exit code.
TEST(QuitDeathTest, EndsFetchesAndDownloadsAndKeepsTheJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TestApp t;
        auto hang = Json::array({Json{{"child", true}}, Json{{"sleep", 600}}});
        test::FakeYtDlp fake(t.dir.path(), Json::array({hang, hang}));
        test::use_tools(t.app, fake.path());
        auto folder = t.dir / "out";
        std::filesystem::create_directories(folder);

        std::optional<Result<Json>> fetched;
        std::thread fetch([&] { fetched = get_video_info(t.app, VideoInfoArgs{"https://vimeo.com/1", {}, {}, {}}); });
        if (!test::wait_until([&] { return fake.children().size() == 1; })) std::_Exit(10);
        DownloadArgs a;
        a.job_id = "kept";
        a.url = "https://vimeo.com/2";
        a.format_id = "best";
        a.output_dir = folder.string();
        if (!download_video(t.app, a).ok()) std::_Exit(11);
        if (!test::wait_until([&] { return fake.children().size() == 2; })) std::_Exit(12);

        end_children_on_quit(t.app);
        // Gone when the hook returns: nothing waits here.
        if (!test::processes_mentioning(fake.marker()).empty()) std::_Exit(13);
        fetch.join();
        if (!fetched || fetched->ok()) std::_Exit(14);
        auto last = test::wait_final(*t.events, "kept");
        if (!last || (*last)["status"] != "paused") std::_Exit(15);
        if (!resumable::find_job(t.app, "kept")) std::_Exit(16);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kx::downloader
