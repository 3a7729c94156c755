// The command surface end to end through the test driver: replies, rejections, overlap, setup.
#include <gtest/gtest.h>

#include "support/invoke.h"
#include "support/test_app.h"

namespace kx {
namespace {

TEST(KxInvoke, RepliesRejectsAndKeepsSettingsInItsDataFolder) {
  test::TempDir home;
  test::InvokeSession s(home.path());
  // One field is left out on purpose; the reply to get_runtime_config below shows it as an empty
  // string.
  auto saved = s.call("set_runtime_config", {{"config", {{"custom_yt_dlp_path", "C:\\x"}, {"disable_auto_update", true}}}});
  EXPECT_EQ(saved["ok"], nullptr) << saved.dump();
  auto got = s.call("get_runtime_config");
  EXPECT_EQ(got["ok"].dump(), R"({"custom_yt_dlp_path":"C:\\x","custom_ffmpeg_path":"","disable_auto_update":true})");
  EXPECT_EQ(s.call("no_such_command")["err"], "Command no_such_command not found");
  EXPECT_EQ(s.call("tail_log", {{"maxLines", "x"}})["err"],
            "invalid args `maxLines` for command `tail_log`: invalid type: string \"x\", expected u64");
  // The session is ended before the file is read, and its exit code must be zero.
  EXPECT_EQ(s.finish(), 0);
  // The same record is compact in a reply but indented by two spaces on disk.
  EXPECT_EQ(test::read_file(home / "com.korvex.app" / "config.json"),
            "{\n  \"custom_yt_dlp_path\": \"C:\\\\x\",\n  \"custom_ffmpeg_path\": \"\",\n  \"disable_auto_update\": true\n}");
}

TEST(KxInvoke, SetupWritesTheStartLineFirst) {
  test::TempDir home;
  test::InvokeSession s(home.path(), true);
  EXPECT_EQ(s.finish(), 0);
  auto log = test::read_file(home / "com.korvex.app" / "logs" / "korvex.log");
  // The closing bracket is part of the search, so a line from a deeper target such as
  // korvex_lib::config does not match. Whatever precedes the mark on its line is left out of the
  // comparison.
  auto first_lib = log.find("[korvex_lib]");
  ASSERT_NE(first_lib, std::string::npos) << log;
  const std::string start = "[korvex_lib][INFO] Korvex v0.1.0 запущен\n";
  EXPECT_EQ(log.substr(first_lib, start.size()), start);
}

}  // namespace
}  // namespace kx
