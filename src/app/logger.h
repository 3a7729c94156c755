#pragma once
// The process-wide logger: "[date][time][target][LEVEL] message", UTC, to standard output and to
// korvex.log, which is moved to a dated name before it would pass 2,000,000 bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kx::log {

inline constexpr std::string_view kLib = "korvex_lib";
inline constexpr std::string_view kDownloader = "korvex_lib::downloader";
inline constexpr std::string_view kConfig = "korvex_lib::config";
inline constexpr std::string_view kResumable = "korvex_lib::resumable";
inline constexpr std::string_view kUpdater = "korvex_lib::updater";
inline constexpr std::string_view kAppUpdater = "korvex_lib::app_updater";

inline constexpr std::uintmax_t kMaxFileBytes = 2'000'000;
// The most one record's message holds: a longer one is cut and ends with "…", so that what a tool
// prints never makes one line of the log larger than a few of its rotations would allow.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} * 1024;

enum class Level { Error, Warn, Info };

// Opens (creating folders as needed) korvex.log in `log_dir` and starts writing to it and to
// standard output. Fails when the folder cannot be created or the file cannot be opened.
Result<void> start(const std::filesystem::path& log_dir, bool to_stdout = true);
// Stops writing to the file and standard output (tests; the process never stops its logger).
void stop();

// Receives every record that is written (tests, the benchmark's phase marks).
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void record(Level level, std::string_view target, std::string_view message) = 0;
};
void attach(std::shared_ptr<Observer> observer);
void detach(const std::shared_ptr<Observer>& observer);

void write(Level level, std::string_view target, std::string_view message);

// A mask every record goes through while this object lives (a proxy password, during the runs that
// use it): it returns the message with the secret written as "***", in the file, on standard
// output and to the observers.
class Secret {
 public:
  using Mask = std::function<std::string(std::string_view message)>;
  explicit Secret(Mask mask);
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

 private:
  std::shared_ptr<const Mask> mask_;
};

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
// The level is info: debug records are neither formatted nor written.
template <class... A>
void debug(std::string_view, fmt::format_string<A...>, A&&...) {}

// One line as it is written, without the line feed (exposed for tests and the benchmark).
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

}  // namespace kx::log
