/*
 * Checks the system-facing commands of the downloader against a temporary application: which tools
 * are found, which yt-dlp version is reported, what the end of the log holds and what is handed to
 * the system's opener. Tools are small shell scripts written into the test folder and chosen
 * through the runtime config, so a test decides what "yt-dlp" prints and how it exits. The log
 * tests write the log file directly and read it back. The opener is a recorder owned by the test
 * application, so nothing opens on the machine.
 */
#include "downloader/system_commands.h"

#include <gtest/gtest.h>

#include "config/runtime_config.h"
#include "platform/paths.h"
#include "support/test_app.h"

namespace kx {
namespace {

// Writes the body behind a shell line and gives the owner all rights, since a file without the
// execute bit does not count as a tool. Writing to the same path again replaces the earlier
// script, which the table test below relies on.
std::filesystem::path script(const std::filesystem::path& p, const std::string& body) {
  test::write_file(p, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

TEST(CheckDependencies, ReportsBothToolsAndLogsTheFlags) {
  test::TestApp t;
  test::LogRecorder logs;
  // Nothing is configured yet, so both flags are false and both paths are null, while the names
  // are still filled in. The comparison is on the dumped text, so it also fixes the order of the
  // keys.
  auto none = downloader::check_dependencies(t.app);
  // The names are this system's file names: without an extension here, "….exe" on Windows.
  EXPECT_EQ(none.dump(), R"({"yt_dlp":false,"ffmpeg":false,"yt_dlp_path":null,"ffmpeg_path":null,"yt_dlp_name":")" +
                             platform::tool_file_name("yt-dlp") + R"(","ffmpeg_name":")" +
                             platform::tool_file_name("ffmpeg") + R"("})");
  EXPECT_EQ(logs.matching("check_dependencies").at(0).message, "check_dependencies: yt_dlp=false ffmpeg=false");

  auto yt = script(t.dir / "yt", "echo x");
  auto ff = script(t.dir / "ff", "echo x");
  ASSERT_TRUE(config::set_runtime_config(t.app, {yt.string(), ff.string(), false}).ok());
  auto both = downloader::check_dependencies(t.app);
  EXPECT_EQ(both["yt_dlp_path"], yt.string());
  EXPECT_EQ(both["ffmpeg_path"], ff.string());
  EXPECT_EQ(logs.matching("check_dependencies").back().message, "check_dependencies: yt_dlp=true ffmpeg=true");

#ifndef _WIN32
  // Without the execute bit neither is a tool.
  for (auto& p : {yt, ff}) std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The answer is compared whole with the first one: the configured paths must turn back into
  // null, not just the flags into false.
  EXPECT_EQ(downloader::check_dependencies(t.app), none);
#endif
}

TEST(YtDlpVersion, PrivateCopyWinsWithoutStartingAProcess) {
  test::TestApp t;
  auto marker = t.dir / "ran";
  // The script leaves a marker file each time it runs, which lets the test tell a version that was
  // asked of a process from one that was read from disk.
  auto yt = script(t.dir / "yt", "touch '" + marker.string() + "'\necho 9999.99.99\n");
  ASSERT_TRUE(config::set_runtime_config(t.app, {yt.string(), "", false}).ok());
  auto ran = downloader::yt_dlp_version(t.app);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(*ran, "9999.99.99");  // trimmed, without the line break
  // The marker of the first run is removed, so finding it again after the next call could only
  // mean that the configured script was started once more.
  std::filesystem::remove(marker);

  // The private copy would exit with 1 if it were run, so the version can only come from
  // version.txt, trimmed from " 2025.01.15\r\n". The user's choice is still configured here, and
  // for the version the private copy takes precedence over it.
  script(t.data_dir() / "bin" / "yt-dlp", "exit 1");
  test::write_file(t.data_dir() / "bin" / "version.txt", " 2025.01.15\r\n");
  EXPECT_EQ(*downloader::yt_dlp_version(t.app), "2025.01.15");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(YtDlpVersion, OutputRulesAndFailures) {
  test::TestApp t;
  // A failing exit is no error here: with nothing on standard output the version is an empty
  // string, and the text on standard error is not used. The octal \377 is the byte 0xFF, which is
  // not valid UTF-8 and comes back as U+FFFD. The last body prints only if both Python variables
  // are set and the first argument is --version.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"echo 'ERROR: broken' >&2; exit 1", ""},
      {"printf '2023.03.04\\n\\n'", "2023.03.04"},
      {"printf 'v\\377'", "v\uFFFD"},
      {"[ \"$PYTHONIOENCODING\" = utf-8 ] && [ \"$PYTHONUTF8\" = 1 ] && [ \"$1\" = --version ] && echo env-ok", "env-ok"},
  };
  for (auto& c : cases) {
    auto yt = script(t.dir / "yt", c.body);
    ASSERT_TRUE(config::set_runtime_config(t.app, {yt.string(), "", false}).ok());
    auto r = downloader::yt_dlp_version(t.app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.want) << c.body;
  }
  // A program that cannot be started: a script whose interpreter is missing.
  auto broken = script(t.dir / "broken", "");
  // The call before gave the file its execute bit; this write only swaps the text. The bit has to
  // stay, or the error would be the "not found" one and not a failed start.
  test::write_file(broken, "#!/nonexistent/interpreter\n");
  ASSERT_TRUE(config::set_runtime_config(t.app, {broken.string(), "", false}).ok());
  auto r = downloader::yt_dlp_version(t.app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Ошибка запуска yt-dlp: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
  // A file without the execute bit is no yt-dlp at all.
  auto plain = test::write_file(t.dir / "plain", "data");
  ASSERT_TRUE(config::set_runtime_config(t.app, {plain.string(), "", false}).ok());
  EXPECT_EQ(downloader::yt_dlp_version(t.app).error(), "yt-dlp не найден ни в скачанной папке, ни как bundled sidecar");
}

TEST(TailLog, LinesAndLimits) {
  test::TestApp t;
  auto log = t.data_dir() / "logs" / "korvex.log";
  // A log that does not exist yet is an empty answer, not an error.
  EXPECT_TRUE(downloader::tail_log(t.app, 10)->empty());
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "logs"));  // nothing is created

  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += "line " + std::to_string(i) + "\r\n";
  test::write_file(log, fifty);
  EXPECT_EQ(downloader::tail_log(t.app, 200)->size(), 50u);
  // A request for zero lines is answered as if it were for one.
  EXPECT_EQ(*downloader::tail_log(t.app, 0), std::vector<std::string>{"line 50"});
  EXPECT_EQ(*downloader::tail_log(t.app, 2), (std::vector<std::string>{"line 49", "line 50"}));

  // Only a line feed ends a line, and a carriage return is dropped only right before it. The lone
  // "\r" therefore stays inside "a\rb", and the last line counts without a feed.
  test::write_file(log, "a\rb\nlast without feed");
  EXPECT_EQ(*downloader::tail_log(t.app, 5), (std::vector<std::string>{"a\rb", "last without feed"}));
  test::write_file(log, "");
  EXPECT_TRUE(downloader::tail_log(t.app, 5)->empty());

  // A folder under the log's name exists but cannot be read as a file, which sets a read failure
  // apart from a missing log.
  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  auto r = downloader::tail_log(t.app, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Не удалось прочитать " + log.string() + ": ", 0), 0u) << r.error();
}

// A full-size log is read back from its end: long lines across the pieces read, more lines than the
// first piece holds, and the UTF-8 check on the lines answered.
TEST(TailLog, ReadsBackFromTheEndOfALargeLog) {
  test::TestApp t;
  auto log = t.data_dir() / "logs" / "korvex.log";
  // This first line is not in the expected lines. Its bad byte may matter only when an answer
  // reaches back to it, so the file holds 20001 lines of which the last 20000 are valid.
  std::string text = "\xFF early bytes that are not UTF-8\n";
  std::vector<std::string> lines;
  for (int i = 0; lines.size() < 20000; ++i) {
    // Every 997th line is 100 KiB long, longer than a first piece.
    lines.push_back("line " + std::to_string(i) + " ё " + std::string(i % 997 == 996 ? 100 * 1024 : 80, 'x'));
    // Even lines end in a line feed and odd ones in a carriage return and a line feed; the
    // expected text holds neither.
    text += lines.back() + (i % 2 ? "\r\n" : "\n");
  }
  test::write_file(log, text);
  auto tail = [&](std::size_t n) { return std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end()); };
  // The last long line has the index 996 + 19 * 997 = 19939, so 1 and 3 lines stay clear of it,
  // 996 and 997 lines take it in, and 5000 lines, from index 15000 on, hold five long ones. 20000
  // stops just short of the bad first line.
  for (std::size_t n : {1u, 3u, 996u, 997u, 5000u, 20000u}) {
    auto r = downloader::tail_log(t.app, n);
    ASSERT_TRUE(r.ok()) << n << ": " << r.error();
    EXPECT_TRUE(*r == tail(n)) << n;
  }
  // The whole file, its first line included, when more are asked for than it holds.
  auto all = downloader::tail_log(t.app, 30000);
  EXPECT_FALSE(all.ok());
  EXPECT_EQ(all.error(), "Не удалось прочитать " + log.string() + ": stream did not contain valid UTF-8");
  // A lone lead byte in the very last line spoils even an answer of two lines, with the same error
  // text as before.
  test::write_file(log, text + "bad \xC3\n");
  auto bad = downloader::tail_log(t.app, 2);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), all.error());
}

TEST(Openers, PassPathsUnchangedAndWrapFailures) {
  test::TestApp t;
  // Opening the logs folder creates it first, unlike reading the log, which creates nothing.
  auto folder = downloader::open_logs_folder(t.app);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, (t.data_dir() / "logs").string());
  EXPECT_TRUE(std::filesystem::is_directory(t.data_dir() / "logs"));
  EXPECT_TRUE(downloader::open_in_explorer(t.app, " /no such/path with blanks ").ok());
  EXPECT_TRUE(downloader::open_file(t.app, "/x/y.mp4").ok());
  // The second entry has two blanks after the verb: one from the recorder and one that begins the
  // path. Neither the blanks nor the missing path are checked or changed on the way.
  EXPECT_EQ(t.opener->calls(), (std::vector<std::string>{"file_manager " + *folder,
                                                         "file_manager  /no such/path with blanks ",
                                                         "open_path /x/y.mp4"}));
  // From here on the recorder reports a failure. The folder commands share one prefix and the file
  // command has its own.
  t.opener->fail_with = "boom";
  EXPECT_EQ(downloader::open_file(t.app, "/x").error(), "Не удалось открыть файл: boom");
  EXPECT_EQ(downloader::open_in_explorer(t.app, "/x").error(), "Не удалось открыть проводник: boom");
  EXPECT_EQ(downloader::open_logs_folder(t.app).error(), "Не удалось открыть проводник: boom");
}

}  // namespace
}  // namespace kx
