// Quitting during a download on Windows: the tree is ended from outside the download task (the
// quit ends every tree itself) and exits with code 1, like a failure of its own; with the pause
// flag raised that is a pause, so the job and its partial files stay for the next start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/managed_states.h"
#include "config/runtime_config.h"
#include "downloader/download.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "resumable/resumable.h"
#include "support/test_app.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

TEST(WindowsQuit, ATreeEndedWhilePausingEndsAsAPauseAndKeepsTheJob) {
  test::TestApp t;
  // yt-dlp's stand-in writes a line every 50 ms, so the task never waits long enough to test the
  // flags itself: only the ended tree ends its run.
  auto child = *platform::executable_dir() / platform::tool_file_name("kx-test-child");
  _putenv_s("KX_TEST_STEPS", "every|50|[download]   1.0% of 10.00MiB at 1.00MiB/s ETA 00:09");
  config::RuntimeConfig c;
  c.custom_yt_dlp_path = child.string();
  c.custom_ffmpeg_path = child.string();
  c.disable_auto_update = true;
  ASSERT_TRUE(config::set_runtime_config(t.app, c).ok());
  auto folder = t.dir / "out";
  std::filesystem::create_directories(folder);

  downloader::DownloadArgs a;
  a.job_id = "kept";
  a.url = "https://vimeo.com/2";
  a.format_id = "best";
  a.output_dir = folder.string();
  auto started = downloader::download_video(t.app, a);
  _putenv_s("KX_TEST_STEPS", "");
  ASSERT_TRUE(started.ok()) << started.error();
  std::uint32_t pid = 0;
  ASSERT_TRUE(test::wait_until([&] {
    auto slot = t.app.download_state().active_download.lock();
    pid = *slot ? (*slot)->pid : 0;
    return pid != 0;
  }));

  // What the quit does: the pause flag up, then every tree ended (taskkill /F /T).
  t.app.download_state().pause_flag->store(true);
  auto report = platform::kill_tree(pid);
  ASSERT_TRUE(report.started) << report.start_error;

  bool ended = t.events->wait_for([](const test::Event& e) {
    auto status = e.payload.value("status", "");
    return e.payload.value("job_id", "") == "kept" && status != "downloading";
  });
  ASSERT_TRUE(ended);
  std::string last;
  for (auto& e : t.events->events())
    if (e.payload.value("job_id", "") == "kept") last = e.payload.value("status", "");
  EXPECT_EQ(last, "paused");
  EXPECT_TRUE(resumable::find_job(t.app, "kept").has_value());
}

}  // namespace
}  // namespace kx
