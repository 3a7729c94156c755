#pragma once
// A place in a product code path where a test may step in (to throw, or to act at a given moment).
// Empty in the product, where passing it costs one atomic load.
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace kx {

template <class... Args>
class TestHook {
 public:
  void set(std::function<void(Args...)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
    set_.store(static_cast<bool>(hook_));
  }
  // Runs the hook, if any, on a copy taken under the lock, so that a hook may set another.
  void operator()(Args... args) const {
    if (!set_.load(std::memory_order_relaxed)) return;
    std::function<void(Args...)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(args...);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(Args...)> hook_;
  std::atomic<bool> set_{false};
};

}  // namespace kx
