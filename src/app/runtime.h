#pragma once
// The shared task runtime: every command call and background job runs as a task on a pool of
// worker threads. Tasks may block (a child process, a file, a lock held across a download), so the
// pool grows when every worker is busy instead of letting a queued call wait behind a download.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kx {

class Runtime {
 public:
  explicit Runtime(std::size_t min_workers = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task; nobody waits for it. An exception escaping the task is swallowed here: each
  // task handles its own failures and reports them itself.
  void spawn(std::function<void()> task);
  // Blocks until no task is queued or running (used when the process is about to end).
  void wait_idle();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_workers_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace kx
