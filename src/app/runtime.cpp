#include "app/runtime.h"

namespace kx {
namespace {
// Set on a worker whose task dropped the last reference to the runtime's owner, so the runtime
// was destroyed from inside that task: the worker must leave without touching it again.
thread_local const Runtime* destroyed_from_here = nullptr;
}  // namespace

Runtime::Runtime(std::size_t min_workers) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < min_workers; ++i) workers_.emplace_back([this] { worker(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) {
    if (t.get_id() == std::this_thread::get_id()) {
      destroyed_from_here = this;
      t.detach();
    } else {
      t.join();
    }
  }
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_workers_ < queue_.size()) workers_.emplace_back([this] { worker(); });
  }
  wake_.notify_one();
}

void Runtime::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void Runtime::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_workers_;
    if (queue_.empty()) return;  // stopping
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    if (destroyed_from_here == this) return;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace kx
