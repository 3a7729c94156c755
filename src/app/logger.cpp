#include "app/logger.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "platform/fs.h"

namespace kx::log {
namespace {

std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    default: return "INFO";
  }
}

// korvex.log with the size rule: before a line would take a non-empty file past the limit, the file
// is moved to korvex_<UTC date>_<UTC time>.log (an older file of that name goes to ".bak"). When the
// move fails (the file deleted by the user, the dated name taken), korvex.log is opened again and
// the line goes there: a log that grows past the limit beats one that stops.
class LogFile {
 public:
  explicit LogFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  Result<void> open() {
    std::error_code ec;
    auto size = std::filesystem::file_size(current(), ec);
    if (!ec && size >= kMaxFileBytes) (void)rotate();
    return open_current();
  }

  void append(std::string_view line) {
    if (file_ && size_ > 0 && size_ + line.size() > kMaxFileBytes) {
      close();
      (void)rotate();
    }
    if (!file_ && !open_current()) return;  // tried again with the next line
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    std::fflush(file_);
  }

 private:
  std::filesystem::path current() const { return dir_ / "korvex.log"; }

  Result<void> open_current() {
    std::error_code ec;
    // A link planted at the name is never followed: the lines would land in its target.
    file_ = platform::open_own_append(current(), ec);
    if (!file_) return Err(fs::os_error(ec));
    std::fseek(file_, 0, SEEK_END);
    long size = std::ftell(file_);
    size_ = size > 0 ? static_cast<std::uintmax_t>(size) : 0;
    return {};
  }

  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  Result<void> rotate() {
    auto tm = utc(std::chrono::system_clock::now());
    auto dated = dir_ / fmt::format("korvex_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::error_code ec;
    if (std::filesystem::exists(dated, ec)) {
      auto bak = dated;
      bak += ".bak";
      // A rotated file is never overwritten: if it cannot be moved aside, this rotation waits.
      std::filesystem::rename(dated, bak, ec);
      if (ec) return Err(fs::os_error(ec));
    }
    std::filesystem::rename(current(), dated, ec);
    if (ec) return Err(fs::os_error(ec));
    return {};
  }

  std::filesystem::path dir_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

struct Logger {
  std::mutex mutex;  // one record at a time: lines never interleave and rotation falls between them
  bool to_stdout = false;
  std::unique_ptr<LogFile> file;
  std::vector<std::shared_ptr<Observer>> observers;
  std::vector<std::shared_ptr<const Secret::Mask>> secrets;
};

// The message through every secret's mask.
std::string without_secrets(std::string_view message, const std::vector<std::shared_ptr<const Secret::Mask>>& secrets) {
  std::string out(message);
  for (auto& mask : secrets) out = (*mask)(out);
  return out;
}

Logger& logger() {
  static Logger* l = new Logger;  // lives as long as the process, also past static destruction
  return *l;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  auto tm = utc(when);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

Result<void> start(const std::filesystem::path& log_dir, bool to_stdout) {
  if (auto made = fs::create_dirs(log_dir); !made) return made;
  auto file = std::make_unique<LogFile>(log_dir);
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  if (auto opened = file->open(); !opened) return opened;
  l.file = std::move(file);
  l.to_stdout = to_stdout;
  return {};
}

void stop() {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  l.file.reset();
  l.to_stdout = false;
}

void attach(std::shared_ptr<Observer> observer) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  l.observers.push_back(std::move(observer));
}

void detach(const std::shared_ptr<Observer>& observer) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  std::erase(l.observers, observer);
}

Secret::Secret(Mask mask) {
  if (!mask) return;
  mask_ = std::make_shared<const Mask>(std::move(mask));
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  l.secrets.push_back(mask_);
}

Secret::~Secret() {
  if (!mask_) return;
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  std::erase(l.secrets, mask_);
}

void write(Level level, std::string_view target, std::string_view raw) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  std::string scrubbed;
  if (!l.secrets.empty()) scrubbed = without_secrets(raw, l.secrets);
  std::string_view message = l.secrets.empty() ? raw : std::string_view(scrubbed);
  // Cut after the masks, which must see a secret whole.
  if (message.size() > kMaxMessageBytes) {
    scrubbed = text::cut(message, kMaxMessageBytes);
    message = scrubbed;
  }
  if (l.to_stdout || l.file) {
    auto line = format_line(std::chrono::system_clock::now(), target, level, message);
    line += '\n';
    if (l.to_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (l.file) l.file->append(line);
  }
  for (auto& o : l.observers) o->record(level, target, message);
}

}  // namespace kx::log
