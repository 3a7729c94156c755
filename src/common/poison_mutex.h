#pragma once
#include <atomic>
#include <exception>
#include <mutex>

namespace kx {

// The lock error text that the "poisoned lock" rejections carry.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A mutex over a value that is marked poisoned, for good, when a failure (an exception) escapes a
// scope while the scope holds the lock. Every later lock still obtains the value but reports the
// mark, and each user decides what that means.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_.store(true);
    }
    // The mark as it stood when the lock was obtained.
    bool poisoned() const { return poisoned_; }
    T& operator*() const { return owner_.value_; }
    T* operator->() const { return &owner_.value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()),
          poisoned_(owner.poisoned_.load()) {}
    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_;
  };

  // Guaranteed copy elision hands the guard out without moving it.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kx
