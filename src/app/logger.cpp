#include "app/logger.h"

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/fs.h"
#include "platform/files.h"

namespace kx::log {
namespace {

std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    default: return spdlog::level::info;
  }
}

std::string line_of(const spdlog::details::log_msg& msg) {
  auto tm = utc(msg.time);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     std::string_view(msg.logger_name.data(), msg.logger_name.size()), level_name(msg.level),
                     std::string_view(msg.payload.data(), msg.payload.size()));
}

// Formats records in the log's one line format; shared by the file and standard output.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = line_of(msg);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// korvex.log with the size rule: before a line would take a non-empty file past the limit, the file
// is moved to korvex_<UTC date>_<UTC time>.log (an older file of that name goes to ".bak").
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~RotatingFileSink() override {
    if (file_) std::fclose(file_);
  }

  Result<void> open() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    auto size = std::filesystem::file_size(current(), ec);
    if (!ec && size >= kMaxFileBytes) {
      if (auto r = rotate(false); !r) return r;
    }
    return open_current();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto line = line_of(msg);
    if (!file_) return;
    if (size_ > 0 && size_ + line.size() > kMaxFileBytes) {
      if (!rotate(true)) return;
      if (!open_current()) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    std::fflush(file_);
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  std::filesystem::path current() const { return dir_ / "korvex.log"; }

  Result<void> open_current() {
    std::error_code ec;
    file_ = platform::open_stdio(current(), "ab", ec);
    if (!file_) return Err(fs::os_error(ec));
    auto size = std::filesystem::file_size(current(), ec);
    size_ = ec ? 0 : size;
    return {};
  }

  Result<void> rotate(bool is_open) {
    if (is_open && file_) {
      std::fclose(file_);
      file_ = nullptr;
    }
    auto tm = utc(std::chrono::system_clock::now());
    auto dated = dir_ / fmt::format("korvex_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::error_code ec;
    if (std::filesystem::exists(dated, ec)) {
      auto bak = dated;
      bak += ".bak";
      std::filesystem::rename(dated, bak, ec);
    }
    std::filesystem::rename(current(), dated, ec);
    if (ec) return Err(fs::os_error(ec));
    return {};
  }

  std::filesystem::path dir_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

struct Registry {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::mutex start_mutex;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> own_sinks;

  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    {
      std::shared_lock lock(mutex);
      if (auto it = loggers.find(target); it != loggers.end()) return it->second;
    }
    std::unique_lock lock(mutex);
    auto [it, inserted] = loggers.try_emplace(std::string(target));
    if (inserted) {
      it->second = std::make_shared<spdlog::logger>(std::string(target), dist);
      it->second->set_level(spdlog::level::info);
    }
    return it->second;
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process, also past static destruction
  return *r;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spd(level), spdlog::string_view_t(message.data(), message.size()));
  msg.time = when;
  auto line = line_of(msg);
  line.pop_back();
  return line;
}

Result<void> start(const std::filesystem::path& log_dir, bool to_stdout) {
  auto& r = registry();
  std::lock_guard lock(r.start_mutex);
  if (auto made = fs::create_dirs(log_dir); !made) return made;
  auto file = std::make_shared<RotatingFileSink>(log_dir);
  if (auto opened = file->open(); !opened) return opened;
  file->set_formatter(std::make_unique<LineFormatter>());
  if (to_stdout) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(std::make_unique<LineFormatter>());
    r.dist->add_sink(out);
    r.own_sinks.push_back(out);
  }
  r.dist->add_sink(file);
  r.own_sinks.push_back(file);
  return {};
}

void stop() {
  auto& r = registry();
  std::lock_guard lock(r.start_mutex);
  for (auto& s : r.own_sinks) r.dist->remove_sink(s);
  r.own_sinks.clear();
}

void attach(std::shared_ptr<spdlog::sinks::sink> sink) { registry().dist->add_sink(std::move(sink)); }
void detach(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().dist->remove_sink(sink); }

void write(Level level, std::string_view target, std::string_view message) {
  registry().get(target)->log(to_spd(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace kx::log
