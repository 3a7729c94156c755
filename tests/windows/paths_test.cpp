// Where things live on Windows: the data folder, the executable's folder, tool names, path texts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "downloader/system_commands.h"
#include "downloader/tools.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/test_app.h"

namespace kx {
namespace {

TEST(WindowsPaths, DataFolderIsTheLocalAppDataKnownFolder) {
  auto local = platform::local_data_dir();
  ASSERT_TRUE(local.ok()) << local.error();
  const char* env = std::getenv("LOCALAPPDATA");
  // Stops the test here, since a null pointer must not reach the std::string built from it below.
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(fs::path_text(*local), env);
  EXPECT_TRUE(local->is_absolute());

  auto app = AppHandle::create({});
  EXPECT_EQ(*app.app_local_data_dir(), *local / "com.korvex.app");
  EXPECT_EQ(fs::path_text(*app.app_log_dir()), std::string(env) + "\\com.korvex.app\\logs");
}

TEST(WindowsPaths, ExecutableFolderAndToolNames) {
  auto dir = platform::executable_dir();
  ASSERT_TRUE(dir.has_value());
  // The running test program must lie in the folder found, so this name has to follow the name of
  // the test's executable.
  EXPECT_TRUE(fs::is_regular_file(*dir / "kx_windows_tests.exe"));
  EXPECT_EQ(platform::tool_file_name("yt-dlp"), "yt-dlp.exe");
  EXPECT_EQ(platform::tool_file_name("ffmpeg"), "ffmpeg.exe");
  EXPECT_EQ(platform::kPathSeparator, '\\');
}

// A surrogate without its partner has no UTF-8 form and becomes U+FFFD, while the pair D83C DFB5
// is U+1F3B5 and gives the four bytes F0 9F 8E B5. One wide literal is split before its b because
// a hex escape would take that letter as a further digit.
TEST(WindowsPaths, PathTextKeepsCharactersAndReplacesLoneSurrogates) {
  struct Case {
    std::wstring wide;
    std::string text;
  } cases[] = {
      {L"C:\\Видео\\клип ё.mp4", "C:\\Видео\\клип ё.mp4"},
      {L"C:\\emoji \xD83C\xDFB5.mp3", "C:\\emoji \xF0\x9F\x8E\xB5.mp3"},  // a valid pair stays one character
      {L"C:\\a\xD800" L"b", "C:\\a\uFFFDb"},
      {L"C:\\\xDC00", "C:\\\uFFFD"},
      {L"C:\\end\xDBFF", "C:\\end\uFFFD"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(fs::path_text(std::filesystem::path(c.wide)), c.text);
    // The way back is checked only where nothing was replaced, since U+FFFD no longer tells which
    // surrogate stood there.
    if (c.text.find("\uFFFD") == std::string::npos) EXPECT_EQ(fs::path_from(c.text).wstring(), c.wide);
  }
  // Invalid UTF-8 from outside becomes U+FFFD in the path rather than an exception.
  EXPECT_EQ(fs::path_from("a\xFF" "b").wstring(), L"a\xFFFD" L"b");
}

TEST(WindowsPaths, FileErrorsCarryTheSystemMessageAndCode) {
  test::TempDir dir;
  std::error_code ec;
  auto missing = fs::read_file(dir / "missing.txt", &ec);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fs::is_not_found(ec));
  // Windows error 2 is a file not found.
  EXPECT_EQ(missing.error(), platform::system_message(2) + " (os error 2)");
  // The text comes from the system without its line break.
  for (int code : {2, 3, 5}) {
    auto msg = platform::system_message(code);
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find_first_of("\r\n"), std::string::npos) << msg;
    EXPECT_EQ(msg.rfind("Unknown error", 0), std::string::npos) << msg;
  }
  auto folder = fs::read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  // Opening a folder as a file is refused with error 5, access denied, rather than reported as
  // missing.
  EXPECT_EQ(folder.error(), platform::system_message(5) + " (os error 5)");
  // A name outside ASCII must reach the same file when writing and when reading.
  ASSERT_TRUE(fs::write_file(dir / "ё.txt", "data").ok());
  EXPECT_EQ(*fs::read_file(dir / "ё.txt"), "data");
}

}  // namespace
}  // namespace kx
