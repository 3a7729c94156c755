#pragma once
// Builds an application handle over a fresh temporary folder, with an event recorder, a
// recording opener and a log recorder.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/logger.h"
#include "common/json.h"

namespace kx::test {

// A folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct Event {
  std::string name;
  json::Json payload;
};

class EventRecorder {
 public:
  void record(std::string_view name, const json::Json& payload);
  std::vector<Event> events() const;
  // Waits until an event (the `from`-th or a later one) satisfies `pred`; false on time-out.
  bool wait_for(const std::function<bool(const Event&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(60), std::size_t from = 0) const;
  std::size_t size() const;
  // Called with each event in the emitting thread, before waiters can see it: for what must
  // already hold when the page hears of something.
  void set_hook(std::function<void(const Event&)> hook);

 private:
  mutable std::mutex mutex_;
  std::function<void(const Event&)> hook_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

class RecordingOpener final : public Opener {
 public:
  Result<void> open_path(const std::string& path) override;
  Result<void> start_file_manager(const std::filesystem::path& path) override;
  Result<void> open_url(const std::string& url) override;
  std::vector<std::string> calls() const;
  // The paths handed to the file manager, as they were.
  std::vector<std::filesystem::path> file_manager_paths() const;
  // When set, every call fails with this text.
  std::string fail_with;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::filesystem::path> file_manager_paths_;
};

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

// Records every log line written while it lives.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  std::vector<LogLine> lines() const;
  // Lines whose message contains `part`.
  std::vector<LogLine> matching(const std::string& part) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

struct TestApp {
  TempDir dir;
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  AppHandle app;

  explicit TestApp(ServiceSettings services = {});
  // <tmp>/com.korvex.app
  std::filesystem::path data_dir() const;
};

// Polls `done` until it holds: for what another process or thread brings about. The limit only
// ends a run that is failing; a passing one waits for the thing itself, however slow the machine.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(120));

// Writes a file (creating folders), returns its path.
std::filesystem::path write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);
// The lines of a file another process appends to, up to the last whole one: a line still being
// written is not seen until its end is there.
std::vector<std::string> complete_lines(const std::filesystem::path& p);

}  // namespace kx::test
