/*
 * Checks how the runtime configuration is written, read, stored and used to find tools. The pure
 * part turns a record into exact bytes and back; the store part does the same through config.json
 * in a TestApp's data folder. Loading never fails: it falls back to the default record and at most
 * logs a warning, while saving returns an error with the path concerned. A LogRecorder is created
 * after the files are prepared, so it holds just the lines of the calls under test.
 */
#include "config/runtime_config.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace kx {
namespace {

using config::RuntimeConfig;

// Pins the exact layout: two-space indent, fixed field order and no newline at the end. The lines
// add up as 2 + 28 + 28 + 31 + 1 bytes.
TEST(RuntimeConfigFile, DefaultRecordIsExactly90Bytes) {
  auto bytes = config::serialize({});
  EXPECT_EQ(bytes.size(), 90u);
  EXPECT_EQ(bytes,
            "{\n  \"custom_yt_dlp_path\": \"\",\n  \"custom_ffmpeg_path\": \"\",\n  \"disable_auto_update\": false\n}");
}

TEST(RuntimeConfigFile, EscapesOnlyWhatJsonRequires) {
  RuntimeConfig c{"C:\\Tools\\yt \"dlp\"/ё.exe", "a\b\f\n\r\t\x01\x1f", true};
  auto bytes = config::serialize(c);
  EXPECT_NE(bytes.find(R"("C:\\Tools\\yt \"dlp\"/ё.exe")"), std::string::npos);
  EXPECT_NE(bytes.find(R"("a\b\f\n\r\t\u0001\u001f")"), std::string::npos);
  auto back = config::parse(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

// Missing fields take their defaults, but null does not count as missing. An array is read by
// position in field order: a short one is filled up with defaults, and a fourth element is an
// error. Repeating a known key fails, while unknown keys are skipped whatever they hold.
TEST(RuntimeConfigFile, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    RuntimeConfig want;
  } cases[] = {
      {"{}", true, {}},
      {R"({"disable_auto_update": true})", true, {"", "", true}},
      {R"({"x": {"nested": [1, {"y": null}]}, "custom_ffmpeg_path": "f"})", true, {"", "f", false}},
      {R"({"x": 1, "x": 2})", true, {}},  // an unknown key twice is skipped like any unknown key
      {R"(["a", "b"])", true, {"a", "b", false}},
      {"[]", true, {}},
      {R"(["a", "b", true, 1])", false, {}},
      {R"({"custom_yt_dlp_path": "a", "custom_yt_dlp_path": "b"})", false, {}},
      {R"({"custom_yt_dlp_path": null})", false, {}},
      {R"({"disable_auto_update": "true"})", false, {}},
      {R"({"custom_ffmpeg_path": 5})", false, {}},
      {"\"text\"", false, {}},
      {"null", false, {}},
      {"", false, {}},
      {"   ", false, {}},
      {"\xEF\xBB\xBF{}", false, {}},
      {"{} {}", false, {}},
      {" \n{}\r\n\t", true, {}},
  };
  for (auto& c : cases) {
    auto r = config::parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << " -> " << (r.ok() ? "ok" : r.error());
    // Compares records only when success was both expected and reached, since a failed result has
    // no value to read.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // Goes in below the text parser, where a value of the wrong kind gives the bare message without
  // a position.
  auto top = config::from_json(json::Json(true));
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error(), "invalid type: boolean `true`, expected struct RuntimeConfig");
}

TEST(RuntimeConfigStore, MissingFileGivesDefaultsSilentlyAndCreatesTheDataFolder) {
  test::TestApp t;
  test::LogRecorder logs;
  // A missing file is a normal first start, so it must leave no warning, yet the read still
  // creates the folder.
  auto reply = config::get_runtime_config(t.app);
  EXPECT_EQ(reply.dump(), R"({"custom_yt_dlp_path":"","custom_ffmpeg_path":"","disable_auto_update":false})");
  EXPECT_TRUE(std::filesystem::is_directory(t.data_dir()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(RuntimeConfigStore, DamagedFilesGiveTheWholeDefaultRecordWithTheRightWarning) {
  struct Case {
    std::string content;
    std::string warning_prefix;
  } cases[] = {
      {R"({"custom_yt_dlp_path": "/keep", "disable_auto_update": "true"})", "config load parse: "},
      {"", "config load parse: "},
      {"\xEF\xBB\xBF{}", "config load parse: "},
      {"{\"custom_yt_dlp_path\": \"\xFF\"}", "config load read: "},
  };
  for (auto& c : cases) {
    test::TestApp t;
    test::write_file(t.data_dir() / "config.json", c.content);
    test::LogRecorder logs;
    // The last row fails earlier than the others, because bytes that are not UTF-8 are reported as
    // a read problem before any parsing.
    EXPECT_EQ(config::load_runtime_config(t.app), RuntimeConfig{});
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.content;
    EXPECT_EQ(lines[0].target, "korvex_lib::config");
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    // A match at position 0 means the message starts with the prefix.
    EXPECT_EQ(lines[0].message.rfind(c.warning_prefix, 0), 0u) << lines[0].message;
    if (c.warning_prefix == "config load parse: ") {
      EXPECT_NE(lines[0].message.find(" — использую default"), std::string::npos);
    }
  }
}

TEST(RuntimeConfigStore, SaveReplacesTheFileAndLogsWithoutPaths) {
  test::TestApp t;
  test::write_file(t.data_dir() / "config.json", "{\"disable_auto_update\": true}");
  test::LogRecorder logs;
  // The second path is blank but not empty, and the log line below still calls it "set": the
  // summary looks at the raw text, before any trimming.
  RuntimeConfig c{"/secret/путь/yt-dlp", "   ", false};
  ASSERT_TRUE(config::set_runtime_config(t.app, c).ok());
  EXPECT_EQ(test::read_file(t.data_dir() / "config.json"), config::serialize(c));
  // The new content goes to this temp name first and is then renamed over the target, so a
  // finished save leaves no temp file.
  EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "config.json.tmp"));
  EXPECT_EQ(config::load_runtime_config(t.app), c);
  auto lines = logs.matching("set_runtime_config");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "set_runtime_config: yt_dlp_custom=set ffmpeg_custom=set disable_auto_update=false");
  ASSERT_TRUE(config::set_runtime_config(t.app, {}).ok());
  EXPECT_EQ(logs.matching("set_runtime_config").back().message,
            "set_runtime_config: yt_dlp_custom=— ffmpeg_custom=— disable_auto_update=false");
}

TEST(RuntimeConfigStore, FailedWritesAndRenamesReportTheirPaths) {
  test::TestApp t;
  // A folder under the temp name makes the first step fail, so the error carries the temp path.
  std::filesystem::create_directories(t.data_dir() / "config.json.tmp");  // the temp file cannot be written
  auto r = config::set_runtime_config(t.app, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Запись " + (t.data_dir() / "config.json.tmp").string() + ": ", 0), 0u) << r.error();
  std::filesystem::remove(t.data_dir() / "config.json.tmp");

  // Now the temp file can be written but a file cannot replace a folder, so the rename fails and
  // the error carries the target path instead.
  std::filesystem::create_directories(t.data_dir() / "config.json" / "inner");  // a non-empty folder as target
  r = config::set_runtime_config(t.app, {"x", "", false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Переименование " + (t.data_dir() / "config.json").string() + ": ", 0), 0u) << r.error();
  // After a failed rename the temp file stays, still holding the new settings.
  EXPECT_TRUE(std::filesystem::exists(t.data_dir() / "config.json.tmp"));
}

TEST(RuntimeConfigStore, ConfiguredToolPathsAreTrimmedAndMustBeRegularFiles) {
  test::TestApp t;
  auto tool = test::write_file(t.dir / "tools" / "yt-dlp", "#!/bin/sh\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  test::LogRecorder logs;
  // Trimming covers the no-break space as well as plain blanks, so a pasted path still finds its
  // file.
  EXPECT_EQ(config::configured_yt_dlp({" \t" + tool.string() + "\u00A0", "", false}), tool);
  EXPECT_EQ(config::configured_ffmpeg({"", "  ", false}), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
  // A folder exists but is no regular file, so it counts as missing. The warning quotes the path
  // after trimming, without the trailing space; the blank path above gave no warning because it
  // means "not set".
  EXPECT_EQ(config::configured_ffmpeg({"", (t.dir / "tools").string() + " ", false}), std::nullopt);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "custom_ffmpeg_path задан, но файла нет: " + (t.dir / "tools").string());
  EXPECT_EQ(lines[0].target, "korvex_lib::config");
}

}  // namespace
}  // namespace kx
