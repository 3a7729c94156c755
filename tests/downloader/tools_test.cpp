/*
 * Checks how the programs behind the downloader are found. For yt-dlp the user's configured path
 * is tried first, then a private copy in the data folder's bin, which counts only together with a
 * usable version.txt, and then a shipped one; ffmpeg is the user's choice or nothing. A choice
 * that cannot be used is passed over with a log message and the search goes on. The tests put
 * files, folders and permission bits in place and compare the path that is resolved.
 */
#include "downloader/tools.h"

#include <gtest/gtest.h>

#include "config/runtime_config.h"
#include "platform/paths.h"
#include "support/test_app.h"

namespace kx {
namespace {

const std::string kYtDlp = platform::tool_file_name("yt-dlp");  // yt-dlp.exe on Windows

// A tool file that the system would start.
std::filesystem::path tool(const std::filesystem::path& p) {
  // The content is never run here; discovery has to be satisfied by a regular file with the
  // execute bit.
  test::write_file(p, "exe");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

TEST(ToolDiscovery, UserChoiceThenPrivateCopyThenNothing) {
  test::TestApp t;
  // No shipped yt-dlp stands beside the test binary, so the last step fails with the exact text.
  auto none = downloader::resolve_yt_dlp_path(t.app);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "yt-dlp не найден ни в скачанной папке, ни как bundled sidecar");
  EXPECT_TRUE(std::filesystem::is_directory(t.data_dir() / "bin"));  // a fresh run creates bin

  auto bin = t.data_dir() / "bin";
  // The program is in place for all the cases below, so only version.txt decides whether the
  // private copy exists.
  tool(bin / kYtDlp);
  struct Case {
    std::string version_txt;
    bool present;
  } versions[] = {{"", false}, {" \r\n", false}, {"\xFF", false}, {"2025.01.15\r\n", true}};
  // An empty text, blanks only and invalid UTF-8 each mean no private copy. The valid version
  // comes last on purpose: it stays on disk, and the steps after the loop need it.
  for (auto& v : versions) {
    test::write_file(bin / "version.txt", v.version_txt);
    auto d = downloader::downloaded_yt_dlp(t.app);
    EXPECT_EQ(d.has_value(), v.present) << v.version_txt;
    if (d) {
      EXPECT_EQ(d->version, "2025.01.15");
    }
  }
  auto private_copy = downloader::resolve_yt_dlp_path(t.app);
  ASSERT_TRUE(private_copy.ok());
  EXPECT_EQ(*private_copy, bin / kYtDlp);

  auto custom = tool(t.dir / "custom yt-dlp");
  // The blanks around the configured path are trimmed, while the one inside "custom yt-dlp" stays.
  ASSERT_TRUE(config::set_runtime_config(t.app, {"  " + custom.string() + " ", "", false}).ok());
  auto chosen = downloader::resolve_yt_dlp_path(t.app);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, custom);

  // A chosen folder is passed over with a warning; the private copy is next.
  test::LogRecorder logs;
  ASSERT_TRUE(config::set_runtime_config(t.app, {t.dir.path().string(), "", false}).ok());
  EXPECT_EQ(*downloader::resolve_yt_dlp_path(t.app), bin / kYtDlp);
  EXPECT_EQ(logs.matching("custom_yt_dlp_path задан, но файла нет").size(), 1u);
}

TEST(ToolDiscovery, PrivateCopyNeedsARegularFile) {
  test::TestApp t;
  // A folder bears the program's name and version.txt is valid, so the kind of the file is the
  // only thing that can rule the copy out.
  std::filesystem::create_directories(t.data_dir() / "bin" / kYtDlp);
  test::write_file(t.data_dir() / "bin" / "version.txt", "2025.01.15");
  EXPECT_FALSE(downloader::downloaded_yt_dlp(t.app).has_value());
}

TEST(ToolDiscovery, FfmpegIsTheUserChoiceOrNothing) {
  test::TestApp t;
  // Without a choice there is no ffmpeg and no error either: the caller gets an empty optional.
  EXPECT_EQ(downloader::resolve_ffmpeg_path(t.app), std::nullopt);
  auto ff = tool(t.dir / platform::tool_file_name("ffmpeg"));
  ASSERT_TRUE(config::set_runtime_config(t.app, {"", ff.string(), false}).ok());
  EXPECT_EQ(downloader::resolve_ffmpeg_path(t.app), ff);
}

#ifndef _WIN32
// A file without the execute bit would only fail with "Permission denied": it is no tool.
TEST(ToolDiscovery, AFileThatCannotBeStartedIsNoTool) {
  test::TestApp t;
  auto bin = t.data_dir() / "bin";
  // Everything but the execute bit is right, so its absence alone explains the refusal.
  test::write_file(bin / kYtDlp, "exe");
  test::write_file(bin / "version.txt", "2025.01.15");
  EXPECT_FALSE(downloader::downloaded_yt_dlp(t.app).has_value());
  auto yt = test::write_file(t.dir / "yt", "exe");
  auto ff = test::write_file(t.dir / "ff", "exe");
  ASSERT_TRUE(config::set_runtime_config(t.app, {yt.string(), ff.string(), false}).ok());
  // Recorded only from here, so each count of one stands for a single resolution of that tool.
  test::LogRecorder logs;
  EXPECT_EQ(downloader::resolve_ffmpeg_path(t.app), std::nullopt);
  // The search fails as a whole because the private copy, next in order, lacks the bit as well.
  EXPECT_FALSE(downloader::resolve_yt_dlp_path(t.app).ok());
  EXPECT_EQ(logs.matching("custom_yt_dlp_path задан, но файл не исполняемый: " + yt.string()).size(), 1u);
  EXPECT_EQ(logs.matching("custom_ffmpeg_path задан, но файл не исполняемый: " + ff.string()).size(), 1u);
  // The bit for the owner alone is enough.
  std::filesystem::permissions(bin / kYtDlp, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  EXPECT_TRUE(downloader::downloaded_yt_dlp(t.app).has_value());
}
#endif

TEST(ToolDiscovery, UnusableDataFolderMeansNoPrivateCopy) {
  test::TestApp t;
  // A plain file takes the place of the data folder, so bin cannot be created inside it. bin_dir
  // reports that, while the lookup of the private copy simply finds none.
  test::write_file(t.data_dir(), "a file where the data folder should be");
  auto b = downloader::bin_dir(t.app);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().rfind("Не удалось создать " + (t.data_dir() / "bin").string() + ": ", 0), 0u) << b.error();
  EXPECT_FALSE(downloader::downloaded_yt_dlp(t.app).has_value());
}

}  // namespace
}  // namespace kx
