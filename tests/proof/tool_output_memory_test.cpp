// A tool that prints without end costs the application a bounded amount of memory: a gigabyte
// without a line feed on each stream of a download, and 40 MB of nesting as the info answer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "app/logger.h"
#include "support/invoke.h"
#include "support/tools_for_tests.h"

namespace kx {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

// "VmHWM" (peak) of a process, in KiB.
long peak_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The prefix test is rfind at position 0, and substr(6) drops "VmHWM:"; stol then skips the
  // blanks and stops at the unit, so "VmHWM:   51200 kB" gives 51200.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  // Reached when the status file cannot be opened, as for a process that has gone, or holds no
  // such line.
  return -1;
}

// kx-invoke with the fake yt-dlp as the configured tool.
void use_fake(test::InvokeSession& s, const test::FakeYtDlp& fake) {
  // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to be
  // void.
  ASSERT_TRUE(s.call("set_runtime_config", {{"config",
                                             {{"custom_yt_dlp_path", fake.path().string()},
                                              {"custom_ffmpeg_path", test::system_ffmpeg().string()},
                                              {"disable_auto_update", true}}}})
                  .contains("ok"));
}

// 307200 KiB, under a third of the 1048576 KiB that one gigabyte stream would take if it were held
// whole.
constexpr long kGoalKib = 300 * 1024;

TEST(Resources, AGigabyteLineOnEachStreamOfADownloadStaysWithinTheGoal) {
#if defined(__SANITIZE_ADDRESS__)
  // GTEST_SKIP returns from the test here, so the rest is compiled in such a build but not run.
  GTEST_SKIP() << "memory figures are meaningless under AddressSanitizer";
#endif
  constexpr long long kGiB = 1LL << 30;
  test::TempDir home;
  auto folder = home / "videos";
  stdfs::create_directories(folder);
  auto file = folder / "long.mp4";
  // The eta tells the two progress lines apart: 61 is printed before the long lines and 62 after
  // them.
  auto progress = [](int eta) {
    return "{kx_mark}[ITEM]/[PROGRESS]{\"status\": \"downloading\", \"downloaded_bytes\": 500, \"total_bytes\": 1000, "
           "\"eta\": " + std::to_string(eta) + "}\n";
  };
  // The steps run in order, and each long run is closed by its own line feed, so the second
  // progress line and the final path start on fresh lines. "ERROR: " is 7 bytes, so kGiB / 7 =
  // 153391689 repeats make 1073741823 bytes, one short of a gibibyte.
  test::FakeYtDlp fake(home.path(), Json::array({Json::array({
                                        test::out(progress(61)),
                                        Json{{"repeat", "x"}, {"times", kGiB}},
                                        test::out("\n"),
                                        Json{{"repeat", "ERROR: "}, {"times", kGiB / 7}, {"to", "err"}},
                                        test::err("\n"),
                                        test::out(progress(62)),
                                        Json{{"touch", file.string()}},
                                        test::out("{kx_mark}[FINAL_PATH]\"" + file.string() + "\"\n"),
                                        test::exit_with(0),
                                    })}));
  test::InvokeSession s(home.path());
  use_fake(s, fake);
  // VmHWM is a high-water mark that does not fall when memory is given back, so one reading before
  // and one after are enough to catch a short spike in between.
  const long before = peak_kib(s.pid());
  const auto start = std::chrono::steady_clock::now();
  auto id = s.call("download_video", {{"jobId", "gigabyte"},
                                      {"url", "https://vimeo.com/1"},
                                      {"formatId", "best"},
                                      {"outputDir", folder.string()},
                                      {"isAudioOnly", false}});
  ASSERT_EQ(id["ok"], "gigabyte") << id.dump();
  // Any of the three endings stops the wait, because this test measures memory and not success; an
  // error status is matched by its prefix since text may follow it.
  auto final = s.wait_event("download-progress", [](const Json& p) {
    auto st = p.value("status", "");
    return st == "done" || st == "cancelled" || st.rfind("error", 0) == 0;
  }, std::chrono::minutes(10));
  ASSERT_TRUE(final);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read while the process is still there, before finish(), because its /proc entry goes with it.
  const long peak = peak_kib(s.pid());
  // The lines after the long ones are read as they were written.
  bool after = false;
  // An eta of 62 seconds is shown as "01:02"; the line before the flood had 61, so only the one
  // printed after both gigabytes can match.
  for (auto& e : s.events()) after = after || (e["event"] == "download-progress" && e["payload"].value("eta", "") == "01:02");
  EXPECT_TRUE(after);
  // Every stream printed a gigabyte; the application's peak stays far below it.
  RecordProperty("peak_rss_kib_before", before);
  RecordProperty("peak_rss_kib", peak);
  std::printf("kx-invoke memory: peak %ld KiB before, %ld KiB after 1 GiB on stdout and 1 GiB on stderr "
              "without a line feed (%.1f s); final status: %.80s\n",
              before, peak, seconds, (*final).value("status", "").c_str());
  // A failed reading is -1, which would otherwise pass the upper bound below.
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, kGoalKib);
  auto log = test::read_file(home / "com.korvex.app" / "logs" / "korvex.log");
  std::size_t longest = 0;
  // Measures the longest log line, line feed excluded. A last line without one ends at log.size(),
  // and from = nl + 1 then steps past the end and stops the loop: "ab\nc" gives lengths 2 and 1.
  for (std::size_t from = 0; from < log.size();) {
    auto nl = log.find('\n', from);
    if (nl == std::string::npos) nl = log.size();
    longest = std::max(longest, nl - from);
    from = nl + 1;
  }
  // The limit applies to the message alone; the 200 bytes leave room for the rest of a log line.
  EXPECT_LT(longest, log::kMaxMessageBytes + 200);
  EXPECT_EQ(s.finish(), 0);
}

TEST(Resources, A40MegabyteNestingAsTheInfoAnswerIsRefusedAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures are meaningless under AddressSanitizer";
#endif
  test::TempDir home;
  // 40,000,000 bytes is below the 64 MiB (67,108,864 bytes) at which an answer is refused for its
  // size, so this one gets as far as the JSON parser.
  test::FakeYtDlp fake(home.path(), Json::array({Json::array({Json{{"repeat", "["}, {"times", 40'000'000}}})}));
  test::InvokeSession s(home.path());
  use_fake(s, fake);
  const long before = peak_kib(s.pid());
  const auto start = std::chrono::steady_clock::now();
  auto reply = s.call("get_video_info", {{"url", "https://vimeo.com/1"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = peak_kib(s.pid());
  ASSERT_TRUE(reply.contains("err")) << reply.dump().substr(0, 200);
  // Only the start is compared, so the column is left open. The text proves that the depth limit
  // stopped the parser, not the missing closing brackets at the end of the input.
  EXPECT_EQ(reply["err"].get<std::string>().rfind("Ошибка парсинга JSON: recursion limit exceeded at line 1 column ", 0), 0u)
      << reply.dump();
  RecordProperty("peak_rss_kib", peak);
  std::printf("kx-invoke: 40 MB of nesting refused in %.2f s (the fake's printing included), peak %ld KiB before, "
              "%ld KiB after\n",
              seconds, before, peak);
  EXPECT_LT(peak, kGoalKib);
  EXPECT_EQ(s.finish(), 0);
}

// The info answer is one line that may hold megabytes; a gigabyte of it ends the fetch at its own
// bound, the answer's.
TEST(Resources, AGigabyteInfoAnswerIsRefusedAtTheAnswersBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory figures are meaningless under AddressSanitizer";
#endif
  test::TempDir home;
  // 1LL << 30 bytes is sixteen times the 64 MiB bound, and no line feed ever completes the line.
  test::FakeYtDlp fake(home.path(), Json::array({Json::array({Json{{"repeat", "x"}, {"times", 1LL << 30}}})}));
  test::InvokeSession s(home.path());
  use_fake(s, fake);
  const long before = peak_kib(s.pid());
  auto reply = s.call("get_video_info", {{"url", "https://vimeo.com/1"}});
  const long peak = peak_kib(s.pid());
  // value() yields "" when the reply has no "err", so an unexpected success fails as a plain text
  // mismatch.
  EXPECT_EQ(reply.value("err", ""), "yt-dlp выдал слишком большой ответ (больше 64 МиБ). Попробуйте другую ссылку.");
  std::printf("kx-invoke: a 1 GiB info answer refused, peak %ld KiB before, %ld KiB after\n", before, peak);
  // The goal must hold even though up to 64 MiB of the answer may be taken in before it is
  // refused.
  EXPECT_LT(peak, kGoalKib);
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace kx
