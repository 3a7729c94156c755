#include "app/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "support/test_app.h"

namespace kx {
namespace {

std::vector<std::filesystem::path> rotated(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != "korvex.log") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

bool has_bak_file(const std::filesystem::path& dir) {
  for (auto& f : rotated(dir))
    if (f.extension() == ".bak") return true;
  return false;
}

// Starts the logger on a folder for the test's lifetime.
struct LogSession {
  explicit LogSession(const std::filesystem::path& dir) { EXPECT_TRUE(log::start(dir, false).ok()); }
  ~LogSession() { log::stop(); }
};

TEST(Logger, LineFormatIsUtcWithTargetAndLevel) {
  // 2025-03-01 08:15:42 UTC
  auto when = std::chrono::system_clock::from_time_t(1740816942);
  EXPECT_EQ(log::format_line(when, "korvex_lib", log::Level::Info, "Korvex v0.1.0 запущен"),
            "[2025-03-01][08:15:42][korvex_lib][INFO] Korvex v0.1.0 запущен");
  EXPECT_EQ(log::format_line(when, "korvex_lib::config", log::Level::Warn, "a\nb"),
            "[2025-03-01][08:15:42][korvex_lib::config][WARN] a\nb");
  EXPECT_EQ(log::format_line(when, "t", log::Level::Error, "{}"), "[2025-03-01][08:15:42][t][ERROR] {}");
}

TEST(Logger, WritesInfoAndAboveButNeverDebugAndStaysUtcInAnotherZone) {
  test::TempDir dir;
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30: a local stamp would differ in hour and minute
  tzset();
  // The stamp must fall between two readings of the clock taken around the line.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  {
    LogSession s(dir.path());
    log::debug(log::kLib, "hidden {}", 1);
    log::info(log::kDownloader, "shown {}", 2);
    log::warn(log::kUpdater, "warned");
    log::error(log::kResumable, "failed");
  }
  const auto after = std::chrono::system_clock::now();
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  auto text = test::read_file(dir / "korvex.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  std::regex line(R"(\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[korvex_lib::downloader\]\[INFO\] shown 2\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  std::tm stamp{};
  stamp.tm_year = std::stoi(m[1]) - 1900;
  stamp.tm_mon = std::stoi(m[2]) - 1;
  stamp.tm_mday = std::stoi(m[3]);
  stamp.tm_hour = std::stoi(m[4]);
  stamp.tm_min = std::stoi(m[5]);
  stamp.tm_sec = std::stoi(m[6]);
  auto logged = std::chrono::system_clock::from_time_t(timegm(&stamp));  // read back as UTC
  EXPECT_LE(before, logged);
  EXPECT_LE(logged, after);
  EXPECT_NE(text.find("[korvex_lib::updater][WARN] warned\n"), std::string::npos);
  EXPECT_NE(text.find("[korvex_lib::resumable][ERROR] failed\n"), std::string::npos);
}

TEST(Logger, RotatesBeforeALineWouldPassTheLimit) {
  // A line "[....][....][t][INFO] " is 36 bytes of prefix; pad the file so the edge is exact.
  auto probe = log::format_line(std::chrono::system_clock::now(), "t", log::Level::Info, "0123456789");
  const std::size_t line = probe.size() + 1;
  struct Case {
    std::size_t existing;
    bool rotates;
  } cases[] = {
      {log::kMaxFileBytes - line + 1, true},   // one byte too many: rotate first
      {log::kMaxFileBytes - line, false},      // lands on exactly 2,000,000
  };
  for (auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "korvex.log", std::string(c.existing, 'x'));
    {
      LogSession s(dir.path());
      log::info("t", "0123456789");
    }
    auto files = rotated(dir.path());
    EXPECT_EQ(files.size(), c.rotates ? 1u : 0u) << c.existing;
    auto current = std::filesystem::file_size(dir / "korvex.log");
    EXPECT_EQ(current, c.rotates ? line : log::kMaxFileBytes);
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(files[0]), c.existing);
      EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                   std::regex(R"(korvex_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")));
    }
  }
}

TEST(Logger, FullFileAtStartIsRotatedAndAnOversizedMessageIsCutToOneLine) {
  test::TempDir dir;
  test::write_file(dir / "korvex.log", std::string(log::kMaxFileBytes, 'x'));
  {
    LogSession s(dir.path());
    EXPECT_EQ(rotated(dir.path()).size(), 1u);  // before anything is written
    EXPECT_EQ(std::filesystem::file_size(dir / "korvex.log"), 0u);
    // A gigantic message is one line of the bound, cut with "…", so the size rule always has lines to
    // rotate between.
    log::info("t", "{}\nsecond line", std::string(log::kMaxFileBytes + 10, 'y'));
    EXPECT_EQ(rotated(dir.path()).size(), 1u);
    auto text = test::read_file(dir / "korvex.log");
    EXPECT_EQ(text.find("second line"), std::string::npos);
    EXPECT_TRUE(text.ends_with("yyy\u2026\n"));
    EXPECT_LE(text.size(), log::kMaxMessageBytes + 64);
    // Lines of the bound fill the file to its limit and rotate it again, within the same second or
    // the next: the older dated file then gets ".bak" or a name of its own.
    while (rotated(dir.path()).size() < 2u && !has_bak_file(dir.path()))
      log::info("t", "{}", std::string(log::kMaxMessageBytes, 'z'));
    log::info("t", "next");
  }
  auto files = rotated(dir.path());
  ASSERT_GE(files.size(), 2u);
  for (auto& f : files) EXPECT_LE(std::filesystem::file_size(f), log::kMaxFileBytes) << f;
  EXPECT_TRUE(has_bak_file(dir.path()) || files.size() == 2u);
  EXPECT_EQ(test::read_file(dir / "korvex.log").find("next\n") != std::string::npos, true);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  test::TempDir dir;
  {
    LogSession s(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 500; ++i) log::info("t", "thread {} line {} {}", t, i, std::string(100, 'a' + t));
      });
    for (auto& th : threads) th.join();
  }
  auto text = test::read_file(dir / "korvex.log");
  std::regex line(R"(\[[^\]]+\]\[[^\]]+\]\[t\]\[INFO\] thread (\d) line \d+ ([a-h])\2{99})");
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string l = text.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 4000u);
}

// A rotation whose move fails leaves the log going on in korvex.log.
TEST(Logger, GoesOnAfterAFailedRotation) {
  const auto line = log::format_line(std::chrono::system_clock::now(), "t", log::Level::Info, "first").size() + 1;
  const std::string full(log::kMaxFileBytes - line + 1, 'x');  // the next line must rotate

  // The user deleted korvex.log while it was open: nothing to move, a new korvex.log takes the lines.
  {
    test::TempDir dir;
    test::write_file(dir / "korvex.log", full);
    LogSession s(dir.path());
    std::filesystem::remove(dir / "korvex.log");
    log::info("t", "first");
    log::info("t", "second");
    auto text = test::read_file(dir / "korvex.log");
    EXPECT_NE(text.find("[t][INFO] first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[t][INFO] second\n"), std::string::npos) << text;
    EXPECT_TRUE(rotated(dir.path()).empty());
  }

  // Every dated name of the next minute is taken by a folder that cannot be moved aside either:
  // the lines go on into korvex.log, past the limit, and no rotated file is overwritten.
  {
    test::TempDir dir;
    auto now = std::chrono::system_clock::now();
    for (int s = -2; s < 60; ++s) {
      auto tm_at = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
      std::tm tm{};
      gmtime_r(&tm_at, &tm);
      char name[64];
      std::strftime(name, sizeof name, "korvex_%Y-%m-%d_%H-%M-%S.log", &tm);
      test::write_file(dir / name / "keep", "k");
      test::write_file(dir / (std::string(name) + ".bak") / "keep", "k");
    }
    test::write_file(dir / "korvex.log", full);
    LogSession s(dir.path());
    log::info("t", "first");
    log::info("t", "second");
    auto text = test::read_file(dir / "korvex.log");
    EXPECT_EQ(text.size(), full.size() + 2 * line + 1);
    auto tail = text.substr(full.size());
    EXPECT_TRUE(tail.find("[t][INFO] first\n") == line - 16 && tail.ends_with("[t][INFO] second\n")) << tail;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.is_directory()) {
        EXPECT_EQ(test::read_file(e.path() / "keep"), "k") << e.path();
      }
  }
}

// Children (yt-dlp, ffmpeg, the file manager, the installer) do not inherit the open log file.
TEST(Logger, ChildrenDoNotInheritTheLogFile) {
  test::TempDir dir;
  LogSession s(dir.path());
  log::info("t", "open");
  platform::Command ls;
  ls.program = "ls";
  ls.search_path = true;
  ls.args = {"-l", "/proc/self/fd/"};
  ls.pipe_stdout = true;
  auto out = platform::run_captured(ls);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->status.success());
  EXPECT_NE(out->out.find(" -> "), std::string::npos) << out->out;  // the listing shows link targets
  EXPECT_EQ(out->out.find("korvex.log"), std::string::npos) << out->out;
}

// A link planted at the log's name is not followed: its target gets no line.
TEST(Logger, APlantedLinkAtTheLogIsNotFollowed) {
  test::TempDir dir;
  auto victim = test::write_file(dir / "victim", "untouched");
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_symlink(victim, dir / "logs" / "korvex.log");
  EXPECT_FALSE(log::start(dir / "logs", false).ok());
  log::info("t", "a line");
  log::stop();
  EXPECT_EQ(test::read_file(victim), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "logs" / "korvex.log"));
}

TEST(Logger, StartFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto r = log::start(dir / "file" / "logs", false);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace kx
