// A long download, tens of thousands of progress lines, keeps the application's memory flat: the
// peak after the first lines is the peak at the end, within a small margin.
#include <gtest/gtest.h>

#include <fstream>

#include "support/invoke.h"
#include "support/tools_for_tests.h"

namespace kx {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

// "VmHWM" (peak) or "VmRSS" (now) of a process, in KiB.
long memory_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

TEST(Resources, ALongDownloadKeepsTheApplicationsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, so resident size grows by design there.
  GTEST_SKIP() << "memory figures are meaningless under AddressSanitizer";
#endif
  constexpr int kWarmUp = 5'000, kLines = 60'000;
  test::TempDir home;
  auto folder = home / "videos";
  stdfs::create_directories(folder);
  // A yt-dlp that prints progress as fast as it can, stopping after the warm-up until told to go on.
  auto go = home / "go";
  auto script = test::write_file(home / "fast-yt-dlp", fmt::format(R"(#!/usr/bin/env python3
import os, re, sys, time
out = sys.stdout
# The run's marker, which begins the application's progress template, begins each line of ours.
mark = re.match(r'download:(\[kx[0-9a-f]+\])', sys.argv[sys.argv.index('--progress-template') + 1]).group(1)
for i in range(1, {lines} + 1):
    out.write(mark + '[ITEM]/[PROGRESS]{{"status": "downloading", "downloaded_bytes": %d, "total_bytes": {total}, "eta": %d, "speed": 1048576.5, "filename": "{folder}/long.mp4"}}\n' % (i * 1000, i))
    if i == {warm}:
        out.flush()
        while not os.path.exists("{go}"):
            time.sleep(0.01)
out.write(mark + "[FINAL_PATH]{folder}/long.mp4\n")
)", fmt::arg("lines", kLines), fmt::arg("total", kLines * 1000LL + 1), fmt::arg("warm", kWarmUp),
                                                                                  fmt::arg("folder", folder.string()),
                                                                                  fmt::arg("go", go.string())));
  stdfs::permissions(script, stdfs::perms::owner_all);

  test::InvokeSession s(home.path());
  ASSERT_TRUE(s.call("set_runtime_config", {{"config",
                                             {{"custom_yt_dlp_path", script.string()},
                                              {"custom_ffmpeg_path", test::system_ffmpeg().string()},
                                              {"disable_auto_update", true}}}})
                  .contains("ok"));
  auto id = s.call("download_video", {{"jobId", "long"},
                                      {"url", "https://vimeo.com/1"},
                                      {"formatId", "best"},
                                      {"outputDir", folder.string()},
                                      {"isAudioOnly", false}});
  ASSERT_EQ(id["ok"], "long") << id.dump();
  auto warm_eta = fmt::format("{:02}:{:02}:{:02}", kWarmUp / 3600, kWarmUp % 3600 / 60, kWarmUp % 60);
  ASSERT_TRUE(s.wait_event("download-progress", [&](const Json& p) { return p.value("eta", "") == warm_eta; }));
  auto warm_peak = memory_kib(s.pid(), "VmHWM");
  test::write_file(go, "");
  auto done = s.wait_event("download-progress", [](const Json& p) { return p.value("status", "") == "done"; });
  ASSERT_TRUE(done);
  auto peak = memory_kib(s.pid(), "VmHWM");
  auto end = memory_kib(s.pid(), "VmRSS");
  std::size_t events = 0;
  for (auto& e : s.events()) events += e["event"] == "download-progress";
  EXPECT_EQ(events, static_cast<std::size_t>(kLines) + 1);
  RecordProperty("progress_lines", kLines);
  RecordProperty("peak_rss_kib_after_warm_up", warm_peak);
  RecordProperty("peak_rss_kib", peak);
  RecordProperty("end_rss_kib", end);
  std::printf("kx-invoke memory: peak %ld KiB after %d lines, peak %ld KiB and now %ld KiB after %d lines\n", warm_peak,
              kWarmUp, peak, end, kLines);
  ASSERT_GT(warm_peak, 0);
  // Fifty-five thousand more lines may not cost more than 4 MiB: nothing grows per line.
  EXPECT_LT(peak - warm_peak, 4 * 1024);
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace kx
