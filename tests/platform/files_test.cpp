// File primitives that differ between systems, tested the same on both.
#include "platform/files.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/test_app.h"

namespace kx {
namespace {

namespace stdfs = std::filesystem;

// A rename to a free name moves a file or a folder; a held name is never replaced, whatever holds it.
TEST(PlatformFiles, RenameToAFreeNameNeverReplaces) {
  test::TempDir d;
  test::write_file(d / "file.mp4", "mine");
  test::write_file(d / "folder" / "inner.mp4", "inner");
  test::write_file(d / "held.mp4", "theirs");
  stdfs::create_directories(d / "held folder");
  for (auto [from, to] : {std::pair{"file.mp4", "held.mp4"}, std::pair{"file.mp4", "held folder"},
                          std::pair{"folder", "held.mp4"}, std::pair{"folder", "held folder"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    bool taken = false;
    std::error_code ec;
    EXPECT_FALSE(platform::rename_to_free_name(d / from, d / to, taken, ec));
    EXPECT_TRUE(taken);
    EXPECT_FALSE(ec);
  }
  EXPECT_EQ(test::read_file(d / "held.mp4"), "theirs");
  EXPECT_TRUE(stdfs::is_empty(d / "held folder"));
  for (auto [from, to] : {std::pair{"file.mp4", "файл (2).mp4"}, std::pair{"folder", "папка (2)"}}) {
    bool taken = true;
    std::error_code ec;
    EXPECT_TRUE(platform::rename_to_free_name(d / from, fs::path_from(fs::path_text(d.path()) + "/" + to), taken, ec));
    EXPECT_FALSE(taken);
    EXPECT_FALSE(stdfs::exists(d / from));
  }
  EXPECT_EQ(test::read_file(fs::path_from(fs::path_text(d.path()) + "/файл (2).mp4")), "mine");
  EXPECT_EQ(test::read_file(fs::path_from(fs::path_text(d.path()) + "/папка (2)/inner.mp4")), "inner");
  bool taken = true;
  std::error_code ec;
  EXPECT_FALSE(platform::rename_to_free_name(d / "gone.mp4", d / "any.mp4", taken, ec));
  EXPECT_FALSE(taken);
  EXPECT_TRUE(fs::is_not_found(ec));
}

}  // namespace
}  // namespace kx
