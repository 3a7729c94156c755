#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "downloader/process_helpers.h"
#include "support/test_app.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

platform::Command sh(const std::string& script) {
  auto cmd = downloader::hidden_command("/bin/sh");
  cmd.args = {"-c", script};
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  return cmd;
}

// Waits (by polling the system, not by sleeping a guess) until the process is gone.
bool gone_within(uint32_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!platform::process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, HiddenCommandPipesBothStreamsAndAddsThePythonVariables) {
  setenv("KX_INHERITED", "yes", 1);
  auto out = platform::run_captured(sh("echo \"$PYTHONIOENCODING $PYTHONUTF8 $KX_INHERITED\"; echo err >&2; exit 3"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "utf-8 1 yes\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->status.code, 3);
}

TEST(Process, SpawnFailureIsAnOsErrorText) {
  auto cmd = downloader::hidden_command("/no/such/program");
  auto r = platform::Child::spawn(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Process, DroppingARunningChildKillsItButAReapedOneIsLeftAlone) {
  uint32_t pid;
  {
    auto child = platform::Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
    EXPECT_TRUE(platform::process_alive(pid));
  }
  EXPECT_FALSE(platform::process_alive(pid));  // the destructor kills and reaps before returning

  auto done = platform::Child::spawn(sh("exit 0"));
  ASSERT_TRUE(done.ok());
  auto st = (*done)->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(Process, ReadDeliversPartialLinesAndEndOfFile) {
  auto child = platform::Child::spawn(sh("printf 'no newline'; printf 'e' >&2"));
  ASSERT_TRUE(child.ok());
  std::string out, err;
  while (!(*child)->output_closed())
    for (auto& c : (*child)->read(250ms)) (c.stream == platform::Stream::Stdout ? out : err) += c.data;
  EXPECT_EQ(out, "no newline");
  EXPECT_EQ(err, "e");
  EXPECT_TRUE((*child)->wait()->success());
}

TEST(Process, WaitWithOutputGivesUpAtTheDeadline) {
  auto child = platform::Child::spawn(sh("sleep 30"));
  ASSERT_TRUE(child.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto out = (*child)->wait_with_output(t0 + 200ms);
  EXPECT_FALSE(out.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(KillProcessTree, EndsTheChildAndItsGrandchildAndLogsOk) {
  test::LogRecorder logs;
  // The grandchild leaves the group on purpose: the tree walk must still find it.
  auto child = platform::Child::spawn(sh("setsid sleep 60 & echo $!; sleep 60 & wait"));
  ASSERT_TRUE(child.ok());
  std::string first;
  while (first.find('\n') == std::string::npos)
    for (auto& c : (*child)->read(1000ms)) first += c.data;
  auto grandchild = static_cast<uint32_t>(std::stoul(first));
  ASSERT_TRUE(platform::process_alive(grandchild));
  auto pid = (*child)->pid();
  downloader::kill_process_tree(pid);
  (void)(*child)->wait();
  EXPECT_TRUE(gone_within(grandchild, 5s));
  auto ok = logs.matching("taskkill /T pid=" + std::to_string(pid) + " OK");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].target, "korvex_lib::downloader");
  EXPECT_EQ(ok[0].level, log::Level::Info);
}

TEST(KillProcessTree, StalePidGivesOneFailedWarning) {
  auto child = platform::Child::spawn(sh("exit 0"));
  ASSERT_TRUE(child.ok());
  auto pid = (*child)->pid();
  (void)(*child)->wait();
  test::LogRecorder logs;
  downloader::kill_process_tree(pid);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message.rfind("taskkill /T pid=" + std::to_string(pid) + " failed: ", 0), 0u) << lines[0].message;
}

TEST(Process, StartDetachedDoesNotWaitAndReportsAMissingProgram) {
  test::TempDir dir;
  auto marker = dir / "started";
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::start_detached("/bin/sh", {"-c", "exec >/dev/null 2>&1; touch '" + marker.string() + "'; sleep 5"}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto r = platform::start_detached("kx-no-such-program", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos);
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kx
