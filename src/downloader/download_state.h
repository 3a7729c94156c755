#pragma once
// Shared state of the download road: the two flags the task watches, the one download slot and
// the process id of the running metadata fetch.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kx::downloader {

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
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

struct ActiveDownload {
  std::string job_id;
  uint32_t pid = 0;
};

struct DownloadState {
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> pause_flag = std::make_shared<std::atomic<bool>>(false);
  // The download slot: empty when no download runs.
  PoisonMutex<std::optional<ActiveDownload>> active_download;
  // The process id of the running metadata fetch.
  PoisonMutex<std::optional<uint32_t>> fetch_pid;
};

}  // namespace kx::downloader
