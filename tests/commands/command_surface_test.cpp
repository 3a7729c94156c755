/*
 * Checks the command surface in-process: byte labels, name lookup, argument errors, replies and
 * running calls side by side. Tests build a TestApp, put a CommandSurface on its app and send a
 * name with JSON arguments. Replies come through a callback, which the call helper turns into a
 * blocking wait; tests that care about when or whether the reply comes use handle directly. The
 * TestApp is declared before the surface, so it outlives it.
 */
#include "commands/command_surface.h"
#include "common/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/runtime.h"
#include "support/test_app.h"

namespace kx {
namespace {

using json::Json;

// The unit is picked from the raw count before rounding, so 1048575 stays in KiB and prints as
// 1024.0 instead of moving up to 1.0 MiB. Ties go to the even digit: 1280 is exactly 1.25 KiB and
// gives 1.2, while 1792 is exactly 1.75 and gives 1.8. GiB is the largest unit used, with two
// decimals, even for the greatest 64-bit value.
TEST(FormatBytes, LabelsRoundTiesToEvenWithoutCarry) {
  struct Case {
    std::uint64_t n;
    const char* label;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {123456789, "117.7 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {1610612736, "1.50 GiB"},
      {5497558138880ull, "5120.00 GiB"},
      {18446744073709551615ull, "17179869184.00 GiB"},
  };
  for (auto& c : cases) EXPECT_EQ(text::format_bytes(c.n), c.label) << c.n;
}

// Runs one call through the surface and waits for its reply.
Result<Json> call(const commands::CommandSurface& s, const std::string& name, Json args) {
  // The callback holds this promise by reference, which is sound because get below keeps the
  // function from returning until the reply has arrived.
  std::promise<Result<Json>> p;
  auto f = p.get_future();
  bool handled = s.handle(name, std::move(args), [&p](Result<Json> r) { p.set_value(std::move(r)); });
  // An unhandled name gets no reply, so waiting on the future here would block forever.
  if (!handled) return Err(commands::command_not_found(name));
  return f.get();
}

TEST(CommandSurface, UnknownNamesAreNotHandled) {
  test::TestApp t;
  commands::CommandSurface s(t.app);
  // Names must match exactly: a capital letter, a trailing space or an empty name is enough to
  // miss.
  for (const char* name : {"Get_Runtime_Config", "get_runtime_config ", "plugin:window|close", "", "x"}) {
    // A false return must come without a reply, so the caller alone decides how to report the
    // unknown name.
    bool replied = false;
    EXPECT_FALSE(s.handle(name, Json::object(), [&](Result<Json>) { replied = true; })) << name;
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(commands::command_not_found("nope"), "Command nope not found");
}

// Each row pins the whole message. A value of the wrong kind gives "invalid type", while an
// integer outside the range gives "invalid value": "100" as text is the first, -1 for a u64 the
// second. 4294967296 is one more than a u32 can hold, and 2.0 is refused as an integer although it
// is whole.
TEST(CommandSurface, ArgumentErrorsNameKeyCommandAndReason) {
  test::TestApp t;
  commands::CommandSurface s(t.app);
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"download_video", Json::object(),
       "invalid args `url` for command `download_video`: command download_video missing required key url"},
      {"download_video", {{"jobId", 5}, {"url", "u"}},
       "invalid args `jobId` for command `download_video`: invalid type: integer `5`, expected a string"},
      {"download_video",
       {{"url", "u"}, {"formatId", "f"}, {"outputDir", "/x"}, {"isAudioOnly", false}, {"concurrentFragments", -1}},
       "invalid args `concurrentFragments` for command `download_video`: invalid value: integer `-1`, expected u32"},
      {"download_video",
       {{"url", "u"}, {"formatId", "f"}, {"outputDir", "/x"}, {"isAudioOnly", false},
        {"concurrentFragments", 4294967296ull}},
       "invalid args `concurrentFragments` for command `download_video`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"download_video", {{"url", "u"}, {"formatId", "f"}, {"outputDir", "/x"}, {"isAudioOnly", nullptr}},
       "invalid args `isAudioOnly` for command `download_video`: invalid type: null, expected a boolean"},
      {"tail_log", {{"maxLines", 2.0}},
       "invalid args `maxLines` for command `tail_log`: invalid type: floating point `2.0`, expected u64"},
      {"tail_log", {{"maxLines", -1}}, "invalid args `maxLines` for command `tail_log`: invalid value: integer `-1`, expected u64"},
      {"tail_log", {{"maxLines", "100"}},
       "invalid args `maxLines` for command `tail_log`: invalid type: string \"100\", expected u64"},
      {"clear_resumable", Json::object(),
       "invalid args `id` for command `clear_resumable`: command clear_resumable missing required key id"},
      {"get_file_size_label", {{"path", nullptr}},
       "invalid args `path` for command `get_file_size_label`: invalid type: null, expected a string"},
      {"set_runtime_config", {{"config", "x"}},
       "invalid args `config` for command `set_runtime_config`: invalid type: string \"x\", expected struct "
       "RuntimeConfig"},
      {"set_runtime_config", {{"config", {{"disable_auto_update", "true"}}}},
       "invalid args `config` for command `set_runtime_config`: invalid type: string \"true\", expected a boolean"},
  };
  for (auto& c : cases) {
    auto r = call(s, c.cmd, c.args);
    // Stops here on success, since the next line reads an error that would not exist.
    ASSERT_FALSE(r.ok()) << c.cmd;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CommandSurface, OptionalNullIsAbsentAndEmptyTextIsValid) {
  test::TestApp t;
  commands::CommandSurface s(t.app);
  // An empty id passes the string check and the command succeeds, with JSON null as its reply.
  auto r = call(s, "clear_resumable", {{"id", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  // Zero lines is a valid request that still answers an array, and a key the command does not know
  // is ignored.
  auto tail = call(s, "tail_log", {{"maxLines", 0}, {"unused", {1, 2}}});
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_TRUE(tail->is_array());
}

TEST(CommandSurface, FileSizeLabelIsAnsweredBeforeHandleReturns) {
  test::TestApp t;
  commands::CommandSurface s(t.app);
  auto file = test::write_file(t.dir / "a.bin", std::string(1536, 'x'));
  auto empty = test::write_file(t.dir / "empty", "");
  // A folder answers the size the file system reports for it (4 KiB on ext4), not 0.
  struct stat folder {};
  // Taken after both files are written, because adding entries can change the size a file system
  // reports for a folder.
  ASSERT_EQ(::stat(t.dir.path().c_str(), &folder), 0);
  ASSERT_GT(folder.st_size, 0);
  struct Case {
    std::string path;
    // Held as JSON so a row can expect either text or null. A path that names nothing is a
    // successful reply of null, not an error.
    Json label;
  } cases[] = {{file.string(), "1.5 KiB"},
               {empty.string(), "0 B"},
               {(t.dir / "missing").string(), nullptr},
               {"", nullptr},
               {t.dir.path().string(), text::format_bytes(static_cast<std::uint64_t>(folder.st_size))},
               // The text goes on after a NUL: it names no file, although "a.bin" exists.
               {file.string() + std::string(1, '\0') + "x", nullptr},
               {file.string() + std::string(1, '\0'), nullptr}};
  for (auto& c : cases) {
    // Read straight after handle with no wait, unlike in the call helper, so a reply sent later
    // from another thread would fail the test.
    std::optional<Result<Json>> got;
    EXPECT_TRUE(s.handle("get_file_size_label", {{"path", c.path}}, [&](Result<Json> r) { got = std::move(r); }));
    ASSERT_TRUE(got.has_value()) << "reply must be synchronous";
    ASSERT_TRUE(got->ok());
    // The first star opens the optional, the second the Result.
    EXPECT_EQ(**got, c.label) << c.path;
  }
}

TEST(CommandSurface, CallsOverlapInsteadOfQueueing) {
  // Two calls of the same command run at once: the second replies while the first still blocks.
  test::TestApp t;
  commands::CommandSurface s(t.app);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> first_started;
  // The shared future is captured by value, so the task owns its own handle; the promises are
  // captured by reference and must live until the task ends.
  t.app.runtime().spawn([&, released] {
    first_started.set_value();
    released.wait();
  });
  // Without this wait the calls below could all finish before the blocking task had started, and
  // the test would prove nothing.
  first_started.get_future().wait();
  for (int i = 0; i < 8; ++i) {
    // Each call waits for its own reply, so if calls queued behind the blocked task the first one
    // would hang.
    auto r = call(s, "get_runtime_config", Json::object());
    EXPECT_TRUE(r.ok());
  }
  // Must come before wait_idle, as the task cannot finish until it is released.
  release.set_value();
  t.app.runtime().wait_idle();
}

}  // namespace
}  // namespace kx
