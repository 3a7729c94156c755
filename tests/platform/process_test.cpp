#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif
#include <thread>

#include "downloader/process_helpers.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "support/test_app.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

// The portable child (tests/tools/kx_test_child.cpp) beside the test binary, running `steps`.
platform::Command test_child(std::vector<std::string> steps) {
  auto cmd = downloader::hidden_command(*platform::executable_dir() / platform::tool_file_name("kx-test-child"));
  cmd.args = std::move(steps);
  cmd.pipe_stdout = true;
  cmd.pipe_stderr = true;
  return cmd;
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// How the log names the end of a tree: the system's tool on Windows; on Linux the reaper of a bound
// child, or the signal sent to the tree of another process.
#ifdef _WIN32
const std::string kBoundTreeKill = "taskkill /T", kOtherTreeKill = "taskkill /T";
#else
const std::string kBoundTreeKill = "kx-reaper kill tree", kOtherTreeKill = "SIGKILL tree";
#endif

// Waits (by polling the system, not by sleeping a guess) until the process is gone.
bool gone(uint32_t pid) {
  return test::wait_until([&] { return !platform::process_alive(pid); });
}

TEST(Process, HiddenCommandPipesBothStreamsAndAddsThePythonVariables) {
  set_env("KX_INHERITED", "yes");
  set_env("PYTHONUTF8", "0");  // the command's value wins over an inherited one
  auto out = platform::run_captured(test_child(
      {"env", "PYTHONIOENCODING", "env", "PYTHONUTF8", "env", "KX_INHERITED", "err", "err\n", "exit", "3"}));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "utf-8\n1\nyes\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->status.code, 3);
}

TEST(Process, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {"plain", "with blank", "", "quote\"inside", "trailing\\", "a\\\\\"b",
                                   "tab\there", "кириллица ё", "C:\\dir with blanks\\", "\\\\server\\share"};
  std::vector<std::string> steps{"args"};
  steps.insert(steps.end(), args.begin(), args.end());
  auto out = platform::run_captured(test_child(steps));
  ASSERT_TRUE(out.ok()) << out.error();
  std::string want;
  for (auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(out->out, want);
}

TEST(Process, SpawnFailureIsAnOsErrorText) {
  test::TempDir dir;
  auto r = platform::Child::spawn(downloader::hidden_command(dir / "no-such-program"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), platform::system_message(2) + " (os error 2)");
#ifndef _WIN32
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
#endif
}

TEST(Process, DroppingARunningChildKillsItButAReapedOneIsLeftAlone) {
  uint32_t pid;
  {
    auto child = platform::Child::spawn(test_child({"sleep", "30000"}));
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
    EXPECT_TRUE(platform::process_alive(pid));
  }
  EXPECT_FALSE(platform::process_alive(pid));  // the destructor kills and reaps before returning

  auto done = platform::Child::spawn(test_child({"exit", "0"}));
  ASSERT_TRUE(done.ok());
  auto st = (*done)->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(Process, ReadDeliversPartialLinesAndEndOfFile) {
  auto child = platform::Child::spawn(test_child({"out", "no newline", "err", "e"}));
  ASSERT_TRUE(child.ok());
  std::string out, err;
  while (!(*child)->output_closed())
    for (auto& c : (*child)->read(250ms)) (c.stream == platform::Stream::Stdout ? out : err) += c.data;
  EXPECT_EQ(out, "no newline");
  EXPECT_EQ(err, "e");
  EXPECT_TRUE((*child)->wait()->success());
}

TEST(Process, WaitWithOutputGivesUpAtTheDeadline) {
  // The child would run for ten minutes; the wait ends at its deadline, long before.
  auto child = platform::Child::spawn(test_child({"sleep", "600000"}));
  ASSERT_TRUE(child.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto out = (*child)->wait_with_output(t0 + 200ms);
  EXPECT_FALSE(out.has_value());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 300s);
  EXPECT_TRUE(platform::process_alive((*child)->pid()));  // given up on, not ended
}

// A stream that brings more than the reader's limit ends the reading there: what a child prints is
// never held whole when it is more than the caller can take.
TEST(Process, ReadingStopsAtTheLimit) {
  struct Row {
    std::vector<std::string> steps;
    bool over;
  };
  const Row rows[] = {
      {{"out", "12345"}, false},
      {{"out", "123456"}, true},
      {{"err", "123456"}, true},
      {{"out", "123", "err", "123"}, false},  // each stream on its own
      {{"out", "123", "out", "456"}, true},
  };
  for (const auto& row : rows) {
    auto child = platform::Child::spawn(test_child(row.steps));
    ASSERT_TRUE(child.ok());
    auto out = (*child)->wait_with_output(std::chrono::steady_clock::now() + 120s, 5);
    ASSERT_TRUE(out.has_value()) << testing::PrintToString(row.steps);
    EXPECT_EQ(out->over_limit, row.over) << testing::PrintToString(row.steps);
    EXPECT_LE(out->out.size(), 5u);
    EXPECT_LE(out->err.size(), 5u);
    if (!row.over) {
      EXPECT_TRUE(out->status.success());
    }
  }
  // A child that would go on for ten minutes after too much output ends with the call.
  auto out = platform::run_captured(test_child({"out", "123456", "sleep", "600000"}), 5);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->over_limit);
}

TEST(KillProcessTree, EndsTheChildAndItsGrandchildAndLogsOk) {
  test::LogRecorder logs;
  // The grandchild is started in a process group of its own: the tree walk must still find it.
  auto child = platform::Child::spawn(test_child({"grandchild", "sleep", "60000"}));
  ASSERT_TRUE(child.ok());
  std::string first;
  while (first.find('\n') == std::string::npos && !(*child)->output_closed())
    for (auto& c : (*child)->read(1000ms)) first += c.data;
  auto grandchild = static_cast<uint32_t>(std::stoul(first));
  ASSERT_TRUE(platform::process_alive(grandchild));
  auto pid = (*child)->pid();
  downloader::kill_process_tree(pid);
  EXPECT_TRUE((*child)->wait_with_output(std::chrono::steady_clock::now() + 120s).has_value());
  EXPECT_TRUE(gone(grandchild));
  auto ok = logs.matching(kBoundTreeKill + " pid=" + std::to_string(pid) + " OK");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].target, "korvex_lib::downloader");
  EXPECT_EQ(ok[0].level, log::Level::Info);
}

TEST(KillProcessTree, StalePidGivesOneFailedWarning) {
  auto child = platform::Child::spawn(test_child({"exit", "0"}));
  ASSERT_TRUE(child.ok());
  auto pid = (*child)->pid();
  (void)(*child)->wait();
  child.value().reset();  // no handle keeps the ended process known to the system
  test::LogRecorder logs;
  downloader::kill_process_tree(pid);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message.rfind(kOtherTreeKill + " pid=" + std::to_string(pid) + " failed: ", 0), 0u) << lines[0].message;
}

TEST(Process, StartDetachedDoesNotWaitAndReportsAMissingProgram) {
  test::TempDir dir;
  auto go = dir / "go", done = dir / "done";
  auto program = fs::path_text(*platform::executable_dir() / platform::tool_file_name("kx-test-child"));
  // The child can only end after this test has gone on: a start that waited for it would return
  // only when the child gives up waiting, with "done" already there.
  ASSERT_TRUE(platform::start_detached(program, {"quiet", "wait_file", fs::path_text(go), "touch", fs::path_text(done)}).ok());
  EXPECT_FALSE(std::filesystem::exists(done));
  auto r = platform::start_detached("kx-no-such-program", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 2)"), std::string::npos);
  test::write_file(go, "");
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(done); }));
}

// Ends a process at once, as a crash would: it gets no chance to clean up.
void kill_hard(uint32_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  ASSERT_TRUE(h);
  TerminateProcess(h, 9);
  CloseHandle(h);
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// The test child as the application: a process of its own, not itself a tool bound to this one
// (whose reaper would end everything below it when it dies, the other reaper too).
platform::Command test_application(std::vector<std::string> steps) {
  auto cmd = test_child(std::move(steps));
  cmd.kill_on_drop = false;
  return cmd;
}

// The first line the child writes, as a pid.
uint32_t first_pid(platform::Child& child) {
  std::string first;
  while (first.find('\n') == std::string::npos && !child.output_closed())
    for (auto& c : child.read(1000ms)) first += c.data;
  return static_cast<uint32_t>(std::stoul(first));
}

TEST(Process, ABoundChildEndsWhenItsApplicationDies) {
  // The test child plays the application: it starts a tool as the application does, then dies
  // without a chance to clean up.
  auto app = platform::Child::spawn(test_application({"bound", "sleep", "60000"}));
  ASSERT_TRUE(app.ok()) << app.error();
  auto tool = first_pid(**app);
  ASSERT_TRUE(platform::process_alive(tool));
  kill_hard((*app)->pid());
  (void)(*app)->wait();
  EXPECT_TRUE(gone(tool));
}

// The first `n` lines the child writes, as pids.
std::vector<uint32_t> first_pids(platform::Child& child, std::size_t n) {
  std::string text;
  auto lines = [&] { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); };
  while (lines() < n && !child.output_closed())
    for (auto& c : child.read(1000ms)) text += c.data;
  std::vector<uint32_t> out;
  for (std::size_t at = 0, nl; out.size() < n && (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(static_cast<uint32_t>(std::stoul(text.substr(at, nl - at))));
  return out;
}

TEST(Process, ABoundChildsWholeTreeEndsWhenItsApplicationDies) {
  // The tool starts a child of its own (as yt-dlp starts ffmpeg), which is no child of the
  // application; the application then dies without a chance to clean up.
  test::TempDir dir;
  auto lock_file = dir / "job.lock";
  auto private_dir = dir / "private";
  test::write_file(private_dir / "f", "the run's own");
  auto app = platform::Child::spawn(
      test_application({"bound_tree", fs::path_text(lock_file), fs::path_text(private_dir), "sleep", "60000"}));
  ASSERT_TRUE(app.ok()) << app.error();
  auto pids = first_pids(**app, 2);
  ASSERT_EQ(pids.size(), 2u);
  auto [tool, grandchild] = std::pair{pids[0], pids[1]};
  ASSERT_TRUE(platform::process_alive(tool));
  ASSERT_TRUE(platform::process_alive(grandchild));
#ifndef _WIN32
  // The tree holds the lock its application let go of.
  auto early = platform::FileLock::try_take(lock_file);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_EQ(*early, nullptr);
#endif
  kill_hard((*app)->pid());
  (void)(*app)->wait();
#ifndef _WIN32
  // The lock comes free only once nothing of the tree is left.
  std::unique_ptr<platform::FileLock> taken;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto t = platform::FileLock::try_take(lock_file);
        if (t.ok()) taken = std::move(*t);
        return taken != nullptr;
      },
      30s));
  EXPECT_FALSE(platform::process_alive(tool));
  EXPECT_FALSE(platform::process_alive(grandchild));
  // The run's private files went before the lock did.
  EXPECT_FALSE(std::filesystem::exists(private_dir));
#endif
  // Well before the grandchild's own minute is up.
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(tool); }, 30s));
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_alive(grandchild); }, 30s));
}

#ifdef _WIN32
TEST(Process, ChildrenGetOnlyTheirStandardHandles) {
  test::TempDir dir;
  // A handle of ours that a child could inherit: the write end of a pipe, made inheritable.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  auto value = std::to_string(reinterpret_cast<uintptr_t>(write_end));
  auto out = platform::run_captured(test_child({"write_handle", value}));
  ASSERT_TRUE(out.ok()) << out.error();
  auto done = dir / "done";
  auto program = fs::path_text(*platform::executable_dir() / platform::tool_file_name("kx-test-child"));
  ASSERT_TRUE(platform::start_detached(program, {"write_handle", value, "touch", fs::path_text(done)}).ok());
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(done); }));
  CloseHandle(write_end);
  // Every writer is gone once the children have ended: nothing was written through the handle.
  std::string got;
  char buf[64];
  DWORD n = 0;
  while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(read_end);
  EXPECT_EQ(got, "");
}
#endif

#ifndef _WIN32
// What the child saw in /proc/self/fd, once it has written it.
std::string descriptors_seen(const std::filesystem::path& file) {
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(file); }));
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
  test::TempDir dir;
  // Descriptors of ours that a child could inherit: a file and a pipe opened without close-on-exec.
  int file = ::open("/dev/null", O_RDONLY);
  int pipe_ends[2];
  ASSERT_GE(file, 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);
  auto tool = dir / "tool", plain = dir / "plain";
  auto out = platform::run_captured(test_child({"fds", fs::path_text(tool)}));
  auto program = fs::path_text(*platform::executable_dir() / platform::tool_file_name("kx-test-child"));
  auto started = platform::start_detached(program, {"quiet", "fds", fs::path_text(plain)});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(descriptors_seen(tool), "0\n1\n2\n");
  EXPECT_EQ(descriptors_seen(plain), "0\n1\n2\n");
  ::close(file);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// The parent of a process, from /proc (the reaper of a bound child is the tool's parent).
uint32_t parent_of(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(stat.substr(close + 4)));
}

// A bound child's run, with a file of its own and a lock its tree holds; the tool starts a child in
// its own process group, as yt-dlp starts ffmpeg.
struct BoundRun {
  test::TempDir dir;
  std::filesystem::path private_dir = dir / "private";
  std::unique_ptr<platform::FileLock> lock;
  std::unique_ptr<platform::Child> child;
  uint32_t tool = 0, kin = 0, reaper = 0;

  BoundRun() {
    test::write_file(private_dir / "cookies.txt", "# the run's copy\n");
    test::write_file(private_dir / "mine", "not the run's");
    auto taken = platform::FileLock::try_take(dir / "run.lock");
    EXPECT_TRUE(taken.ok() && *taken);
    if (taken.ok()) lock = std::move(*taken);
    auto cmd = test_child({"kin", "sleep", "600000"});
    cmd.held_by_tree = lock.get();
    cmd.private_dir = private_dir;
    cmd.private_files = {"cookies.txt"};
    auto spawned = platform::Child::spawn(cmd);
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    if (!spawned.ok()) return;
    child = std::move(*spawned);
    tool = child->pid();
    kin = first_pid(*child);
    reaper = parent_of(tool);
  }
};

TEST(Reaper, EndsTheTreeWhenAskedAndThenRemovesOnlyTheRunsFiles) {
  BoundRun run;
  ASSERT_TRUE(run.child);
  EXPECT_NE(run.reaper, platform::current_process_id());
  EXPECT_EQ(parent_of(run.kin), run.tool);
  test::LogRecorder logs;
  downloader::kill_process_tree(run.tool);
  auto st = run.child->wait();
  ASSERT_TRUE(st.ok()) << st.error();
  // The tool was ended by a signal, and all of its tree is gone once its reaper is.
  EXPECT_FALSE(st->code.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(platform::process_alive(run.tool));
  EXPECT_TRUE(gone(run.kin));
  EXPECT_EQ(logs.matching(kBoundTreeKill + " pid=" + std::to_string(run.tool) + " OK").size(), 1u);
  // What was not the run's stays, and so does the folder that holds it.
  EXPECT_FALSE(std::filesystem::exists(run.private_dir / "cookies.txt"));
  EXPECT_EQ(test::read_file(run.private_dir / "mine"), "not the run's");
}

TEST(Reaper, ATreeWhoseReaperWasKilledIsEndedBeforeTheWaitReturns) {
  BoundRun run;
  ASSERT_TRUE(run.child);
  ASSERT_NE(run.reaper, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(run.reaper), SIGKILL), 0);
  auto st = run.child->wait();
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->signal, SIGKILL);
  // Whoever holds the run's lock lets go of it after the wait: nothing of the group runs by then,
  // though the tool's child is no child of the application and had no reaper left.
  EXPECT_FALSE(platform::process_alive(run.tool));
  EXPECT_FALSE(platform::process_alive(run.kin));
  EXPECT_FALSE(std::filesystem::exists(run.private_dir / "cookies.txt"));
  EXPECT_TRUE(std::filesystem::exists(run.private_dir / "mine"));
}

TEST(Reaper, AToolThatCannotStartIsReportedAndItsFilesGo) {
  test::TempDir dir;
  test::write_file(dir / "private" / "proxy.conf", "--proxy=x\n");
  auto cmd = downloader::hidden_command(dir / "no-such-program");
  cmd.private_dir = dir / "private";
  cmd.private_files = {"proxy.conf"};
  auto r = platform::Child::spawn(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "private"));
}

TEST(ProcessDeathTest, EndAllChildrenEndsEveryTreeAndNoneStartsAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto child = platform::Child::spawn(test_child({"grandchild", "sleep", "60000"}));
        if (!child) std::_Exit(10);
        auto grandchild = first_pid(**child);
        if (!platform::end_all_children(60s)) std::_Exit(11);
        // Already gone when the call returns: no waiting here.
        if (platform::process_alive((*child)->pid()) || platform::process_alive(grandchild)) std::_Exit(12);
        auto late = platform::Child::spawn(test_child({"exit", "0"}));
        if (late.ok() || late.error() != "the application is closing") std::_Exit(13);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace kx
