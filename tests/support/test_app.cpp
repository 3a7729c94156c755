/*
 * Gives tests a throw-away directory, recorders for events, opener calls and log lines, an app
 * wired to them, and small helpers for files and waiting. TestApp roots the app's data in its
 * temporary directory and routes emitted events into the EventRecorder. The recorders guard their
 * lists with a mutex and hand out copies, so a test can inspect them while other threads go on
 * recording.
 */
#include "support/test_app.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/fs.h"

namespace kx::test {

TempDir::TempDir() {
  static std::atomic<int> n{0};
  std::random_device rd;
  // The process id separates test programs running side by side, the counter separates directories
  // within one, and the random part avoids leftovers of an earlier process with the same id.
  path_ = std::filesystem::temp_directory_path() /
          ("kx-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away access to the directory, which would stop the removal, so the
  // owner's rights are added back, on the top directory only. The error_code forms keep the
  // destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// The hook is copied under the lock but called without it, so it may itself use the recorder
// without deadlock. It runs before the event is stored: events() doesn't show the event to the
// hook yet, and wait_for can't report it until the hook has returned. A hook that blocks thus
// holds up the emitting thread.
void EventRecorder::record(std::string_view name, const json::Json& payload) {
  Event event{std::string(name), payload};
  std::function<void(const Event&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(event);
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

void EventRecorder::set_hook(std::function<void(const Event&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<Event> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Events already stored from index `from` on are checked first, then new ones as they arrive.
// Taking size() before an action and passing it as `from` skips older events: with 3 stored,
// indexes 0 to 2 are ignored. `pred` runs with the mutex held, so it must not call the recorder.
bool EventRecorder::wait_for(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds timeout,
                             std::size_t from) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < events_.size(); ++i)
      if (pred(events_[i])) return true;
    return false;
  });
}

std::size_t EventRecorder::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

Result<void> RecordingOpener::open_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Noted before the failure check, so calls() also lists attempts that were made to fail through
  // fail_with.
  calls_.push_back("open_path " + path);
  if (!fail_with.empty()) return Err(fail_with);
  return {};
}
Result<void> RecordingOpener::start_file_manager(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  calls_.push_back("file_manager " + fs::path_text(path));
  file_manager_paths_.push_back(path);
  if (!fail_with.empty()) return Err(fail_with);
  return {};
}
Result<void> RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back("url " + url);
  if (!fail_with.empty()) return Err(fail_with);
  return {};
}
std::vector<std::string> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::filesystem::path> RecordingOpener::file_manager_paths() const {
  std::lock_guard lock(mutex_);
  return file_manager_paths_;
}

// Lives in a shared_ptr of its own because the log keeps observers by that handle. The line is
// built before the lock is taken, and its text is copied because the views are only borrowed for
// the call.
class LogRecorder::Sink final : public log::Observer {
 public:
  std::vector<LogLine> lines;
  std::mutex read_mutex;

  void record(log::Level level, std::string_view target, std::string_view message) override {
    LogLine l;
    l.level = level;
    l.target.assign(target);
    l.message.assign(message);
    std::lock_guard lock(read_mutex);
    lines.push_back(std::move(l));
  }
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) { log::attach(sink_); }
LogRecorder::~LogRecorder() { log::detach(sink_); }

std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard lock(sink_->read_mutex);
  return sink_->lines;
}

std::vector<LogLine> LogRecorder::matching(const std::string& part) const {
  std::vector<LogLine> out;
  for (auto& l : lines())
    if (l.message.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// The lambda runs while `app` is being initialised and uses `dir`, `events` and `opener`, so the
// class must declare those three before `app`. The emit callback holds its own copy of the
// `events` pointer, not a reference to this object.
TestApp::TestApp(ServiceSettings services)
    : app([&] {
        AppHandle::Options o;
        o.local_data_root = dir.path();
        o.emit = [ev = events](std::string_view n, const json::Json& p) { ev->record(n, p); };
        o.opener = opener;
        o.services = std::move(services);
        return AppHandle::create(std::move(o));
      }()) {}

std::filesystem::path TestApp::data_dir() const { return dir.path() / "com.korvex.app"; }

// Creates missing parent directories, replaces old content and returns the path, so a call can
// stand where a path is needed.
std::filesystem::path write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

// The condition is tested before the clock, so it is tried at least once even with a zero limit,
// and once more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A file that can't be opened reads as empty.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> complete_lines(const std::filesystem::path& p) {
  std::string text = read_file(p);
  std::vector<std::string> out;
  // Text after the last newline is left out: "a\nb\nc" gives "a" and "b". An empty line is kept as
  // an empty string.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.emplace_back(text, start, end - start);
  return out;
}

}  // namespace kx::test
