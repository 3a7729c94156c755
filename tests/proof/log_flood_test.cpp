// The log under a flood of lines from many threads: it rotates, and no line is lost or split.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "app/logger.h"
#include "support/test_app.h"

namespace kx {
namespace {

// Each line carries its thread number and index, so the files read back can be checked as a set of
// pairs, in whatever order the threads wrote.
TEST(LogFlood, RotatesWithoutLosingOrSplittingALine) {
  test::TempDir dir;
  ASSERT_TRUE(log::start(dir.path(), false).ok());
  const int threads = 8, per_thread = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([t] {
      // The loop changes t while threads run, hence the copy; per_thread is a compile-time
      // constant and needs no capture.
      for (int i = 0; i < per_thread; ++i) log::info(log::kDownloader, "flood {} {} {}", t, i, std::string(150, 'x'));
    });
  for (auto& th : ts) th.join();
  log::stop();

  std::set<std::pair<int, int>> seen;
  std::size_t files = 0;
  std::regex line(R"(\[[^\]]+\]\[[^\]]+\]\[korvex_lib::downloader\]\[INFO\] flood (\d+) (\d+) x{150})");
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    auto size = std::filesystem::file_size(e.path());
    EXPECT_LE(size, log::kMaxFileBytes) << e.path();
    auto text = test::read_file(e.path());
    ASSERT_TRUE(text.empty() || text.back() == '\n') << e.path() << " ends inside a line";
    std::size_t start = 0;
    while (start < text.size()) {
      // The newline check above keeps nl from being npos, whose nl + 1 would wrap to 0 and restart
      // the file.
      auto nl = text.find('\n', start);
      std::smatch m;
      // A named string, because m points into it until both numbers are read.
      std::string l = text.substr(start, nl - start);
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << "line written twice: " << l;
      start = nl + 1;
    }
  }
  EXPECT_GE(files, 3u);  // about 5 MB of lines: at least two rotations
  // 8 * 3000 = 24000 distinct pairs; a lost line leaves fewer.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace kx
