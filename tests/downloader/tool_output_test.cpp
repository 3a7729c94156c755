// What a tool prints reaches the page and the log only within bounds: one line of its output, the
// nesting of the info answer, an error text in a reply or an event, and a log line.
#include <gtest/gtest.h>

#include "app/runtime.h"
#include "commands/command_surface.h"
#include "common/text.h"
#include "downloader/download.h"
#include "downloader/tool_lines.h"
#include "downloader/video_info.h"
#include "support/tools_for_tests.h"

namespace kx::downloader {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

// Runs the pieces through one ToolLines with the given bound and collects what it hands out. Each
// view is copied into a string of its own, so the result does not lean on the storage behind it.
// finish() is needed for a last line without a line feed, which feed() has to hold back because
// more of it may follow.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, std::size_t max_line) {
  std::vector<std::string> out;
  ToolLines lines("test stream", max_line);
  auto add = [&](std::string_view l) { out.emplace_back(l); };
  for (auto& p : pieces) lines.feed(p, add);
  lines.finish(add);
  return out;
}

TEST(ToolLines, AnOverlongLineKeepsItsHeadAndTheNextLineIsWhole) {
  // The bound is 4 bytes and does not count the line feed: "abcd\n" passes whole, while
  // "abcdefgh\n" becomes "abcd\n" with its feed kept. In "abcё" the two-byte letter would end at
  // byte 5, so the cut falls back to 3 bytes.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::size_t cuts;
  } cases[] = {
      {{"ab\ncd", "e\n", "f"}, {"ab\n", "cde\n", "f"}, 0},
      {{"abcd\n"}, {"abcd\n"}, 0},                      // exactly the bound
      {{"abcdefgh\nxy\n"}, {"abcd\n", "xy\n"}, 1},      // cut within one piece
      {{"ab", "cdef", "gh", "ij\nxy"}, {"abcd\n", "xy"}, 1},  // cut across pieces, the rest dropped
      {{"abcdef", "\n", "ABCDEF\n"}, {"abcd\n", "ABCD\n"}, 2},  // each long line logged once
      {{"abcdefgh"}, {"abcd"}, 1},                      // no line feed until the stream ends
      {{"", "\n\n"}, {"\n", "\n"}, 0},
      {{"abcё\n"}, {"abc\n"}, 1},                      // cut between characters: "ё" takes two bytes
      {{"aё", "ё\n"}, {"aё\n"}, 1},
  };
  for (auto& c : cases) {
    // A fresh recorder for each case, so the number of cut messages belongs to that case alone.
    test::LogRecorder logs;
    EXPECT_EQ(lines_of(c.pieces, 4), c.lines) << c.pieces.size();
    auto cut = logs.matching("test stream: строка длиннее 4 байт, её остаток отброшен");
    EXPECT_EQ(cut.size(), c.cuts) << c.pieces.size();
  }
  // The same bound applied to a finished text: the last line has no line feed and gets none added.
  EXPECT_EQ(bounded_lines("abcdef\nab\nabcdefgh", "test stream", 4), "abcd\nab\nabcd");
}

// The repeated "<b>x</b>" is 8 bytes long, so (100 << 20) / 8 = 13,107,200 repeats make 100 MiB of
// one line. The test follows that line to the three places it can end up in: the final status, the
// progress events and the log.
TEST(ToolOutputBounds, AHugeErrorLineBecomesABoundedStatusAndLogLine) {
  test::TestApp t;
  auto folder = t.dir / "out";
  stdfs::create_directories(folder);
  // A 100 MiB "ERROR:" line on standard error, then the exit.
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({
                                         test::err("ERROR: "),
                                         Json{{"repeat", "<b>x</b>"}, {"times", (100 << 20) / 8}, {"to", "err"}},
                                         test::err("\n"),
                                         test::exit_with(1),
                                     })}));
  test::use_tools(t.app, fake.path());
  test::LogRecorder logs;
  DownloadArgs a;
  a.job_id = "huge-error";
  a.url = "https://vimeo.com/1";
  a.format_id = "best";
  a.output_dir = folder.string();
  auto final = test::download_to_end(t, a);
  ASSERT_FALSE(final.is_null());
  const std::string status = final.value("status", "");
  EXPECT_EQ(status.rfind("error: yt-dlp ошибка: ERROR: <b>x</b><b>x</b>", 0), 0u) << status.substr(0, 200);
  EXPECT_LE(status.size(), text::kMaxErrorText);
  // The condition only serves the failure message: it keeps the start of the substring from
  // wrapping around when the status is shorter than 20 bytes.
  EXPECT_TRUE(status.ends_with("…")) << status.substr(status.size() > 20 ? status.size() - 20 : 0);
  // An event carries other keys and JSON escapes besides the text, hence twice the bound of the
  // bare error.
  for (auto& e : test::progress_of(*t.events, "huge-error")) EXPECT_LE(e.dump().size(), 2 * text::kMaxErrorText);
  // The line was read up to the line bound, and said so once.
  EXPECT_EQ(logs.matching("yt-dlp stderr: строка длиннее").size(), 1u);
  EXPECT_FALSE(logs.matching("yt-dlp stderr: ERROR: <b>x</b>").empty());
  for (auto& l : logs.lines()) EXPECT_LE(l.message.size(), log::kMaxMessageBytes) << l.message.substr(0, 100);
  // Background work is waited for while the fake and the recorder, which are destroyed before the
  // application, still exist.
  t.app.runtime().wait_idle();
}

// "ERROR: Пароль " takes 7 + 12 + 1 = 20 bytes in UTF-8, so the output is one line of nearly 8 MiB
// with no line feed at all. The two-byte letters make it likely for a careless cut to split a
// character.
TEST(ToolOutputBounds, AFetchErrorReachesThePageWithinTheBound) {
  test::TestApp t;
  test::FakeYtDlp fake(t.dir.path(), Json::array({Json::array({
                                         Json{{"repeat", "ERROR: Пароль "}, {"times", (8 << 20) / 20}, {"to", "err"}},
                                         test::exit_with(1),
                                     })}));
  test::use_tools(t.app, fake.path());
  test::LogRecorder logs;
  // Goes through the command surface and not get_video_info itself, so the bound is checked on the
  // reply as a caller of the command receives it.
  auto reply = commands::run_command(t.app, "get_video_info", Json{{"url", "https://vimeo.com/1"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("yt-dlp ошибка: ERROR: Пароль ERROR: Пароль", 0), 0u) << reply.error().substr(0, 100);
  EXPECT_LE(reply.error().size(), text::kMaxErrorText);
  EXPECT_TRUE(reply.error().ends_with("…"));
  EXPECT_TRUE(text::is_valid_utf8(reply.error()));  // cut between characters
  EXPECT_EQ(logs.matching("yt-dlp stderr: строка длиннее").size(), 1u);
  // The log line has a bound and an ellipsis of its own, apart from those of the reply.
  auto failed = logs.matching("get_video_info failed: ERROR: Пароль");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_LE(failed[0].message.size(), log::kMaxMessageBytes);
  EXPECT_TRUE(failed[0].message.ends_with("…"));
}

TEST(ToolOutputBounds, ADeepInfoAnswerIsAClearErrorAndAnAnswerAsDeepAsTheBoundIsRead) {
  test::TestApp t;
  // The outer object is the first level, so depth - 1 arrays are opened inside it: nested(128) has
  // 127 brackets and is read, nested(129) has 128 and is refused.
  auto nested = [](std::size_t depth) {
    return "{\"title\": \"deep\", \"formats\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}\n";
  };
  test::FakeYtDlp fake(t.dir.path(), Json::array({
                                         Json::array({test::out(nested(128))}),
                                         Json::array({test::out(nested(129))}),
                                         Json::array({Json{{"repeat", "["}, {"times", 40'000'000}}}),
                                     }));
  // The fake's three scripted runs are used in order, one for each fetch below. The 40,000,000
  // brackets of the last stay under the 64 MiB bound for a whole answer, so it is the nesting that
  // gets refused and not the size.
  test::use_tools(t.app, fake.path());
  VideoInfoArgs a;
  a.url = "https://vimeo.com/1";
  auto deepest = get_video_info(t.app, a);
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ((*deepest)["title"], "deep");
  // One level deeper, and 40 MB of nothing but nesting.
  for (int run = 0; run < 2; ++run) {
    auto refused = get_video_info(t.app, a);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("Ошибка парсинга JSON: recursion limit exceeded at line 1 column ", 0), 0u)
        << refused.error();
  }
}

}  // namespace
}  // namespace kx::downloader
