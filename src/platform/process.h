#pragma once
// Child processes: hidden, with piped output, killed when dropped, and whole trees ended.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kx::platform {

class FileLock;

// Every child gets only its standard streams: no other descriptor or handle of ours is inherited.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to the inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  bool hidden = true;        // no console window (Windows); no controlling terminal input
  // The child and everything it starts (yt-dlp and its ffmpeg) are bound to the application: they
  // end with the child's handle unless it was reaped, and with the application however it ends,
  // even by SIGKILL (Linux: our reaper program, kx-reaper beside the executable, holds the tree;
  // Windows: the job object the application holds); end_all_children ends them all.
  bool kill_on_drop = true;
  // Linux, for a bound child: a lock the child's tree holds too, so that it is let go only once
  // the child and all it started are gone, even when the application died before them.
  const FileLock* held_by_tree = nullptr;
  // Linux, for a bound child: files of this run alone (bare names in `private_dir`), removed with
  // their folder once nothing of the tree is left, before the lock is let go. Elsewhere the caller
  // removes them.
  std::optional<std::filesystem::path> private_dir;
  std::vector<std::string> private_files;
  // Searches PATH for a bare program name.
  bool search_path = false;
  // The child's working folder; unset: ours. A relative program path is still taken from ours.
  std::optional<std::filesystem::path> cwd;
};

enum class Stream { Stdout, Stderr };

struct Chunk {
  Stream stream;
  std::string data;
};

struct ExitStatus {
  // Exit code when the child exited; nullopt when a signal ended it.
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  // A stream brought more than the reader's limit: reading stopped there, the status is not set
  // and the child was left running.
  bool over_limit = false;
};

// No limit on what a child's stream may bring.
inline constexpr std::size_t kNoOutputLimit = static_cast<std::size_t>(-1);

class Child {
 public:
  // Starts the command. The error text is the system's ("... (os error N)").
  static Result<std::unique_ptr<Child>> spawn(const Command& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  uint32_t pid() const;
  // Waits up to `timeout` for output on the piped streams and returns what arrived (possibly
  // nothing). Streams at end of file are no longer polled.
  std::vector<Chunk> read(std::chrono::milliseconds timeout);
  // True when every piped stream has reached end of file.
  bool output_closed() const;
  // Non-blocking: the exit status once the child has ended (the child is then reaped).
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // Reads both streams to their end and waits, or gives up at the deadline (the child keeps
  // running and is killed when the handle is dropped). nullopt on time-out. A stream that brings
  // more than `limit` bytes ends the reading at once (Output::over_limit).
  std::optional<Output> wait_with_output(std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                         std::size_t limit = kNoOutputLimit);

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a command to its end and collects both streams (used for short helpers such as taskkill).
// A stream over `limit` ends the child (Output::over_limit).
Result<Output> run_captured(const Command& cmd, std::size_t limit = kNoOutputLimit);

// Starts a program plainly (no hiding, environment unchanged) and forgets it: the exit is never
// collected and nothing waits. It outlives the application.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

// Ends a process and every process it started. Reports like the system tool would: `ok` when the
// tree was ended, otherwise a message for the log.
struct KillReport {
  std::string method;        // what ended the tree, for the log ("taskkill /T" on Windows)
  bool started = true;       // the killing tool could be run at all
  std::string start_error;   // when not started
  int exit_code = 0;
  std::string stderr_text;   // the tool's complaint when exit_code != 0
};
KillReport kill_tree(uint32_t pid);

// Ends every child still bound to the application (started with kill_on_drop and not reaped)
// together with all it started, and waits up to `bound` until they are gone. From then on such a
// child no longer starts: spawning one fails. True when every tree ended within the bound.
bool end_all_children(std::chrono::milliseconds bound);

// Whether a process with this id exists (a zombie counts as ended).
bool process_alive(uint32_t pid);

// The id of this process.
uint32_t current_process_id();

}  // namespace kx::platform
