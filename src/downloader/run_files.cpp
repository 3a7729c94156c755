#include "downloader/run_files.h"

#include "app/logger.h"
#include "common/text.h"
#include "downloader/process_helpers.h"
#include "downloader/proxy_file.h"
#include "platform/fs.h"
#include "resumable/job_lock.h"

namespace kx::downloader {
namespace {

bool given(const std::optional<std::string>& v) { return v && !text::is_blank(*v); }

// The files a run may have, in the order they are removed.
const std::vector<std::string>& every_name() {
  static const std::vector<std::string> names{kProxyOptionsName, kCookiesCopyName};
  return names;
}

void remove_files(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  std::error_code ec;
  for (const auto& name : names) std::filesystem::remove(dir / name, ec);
  // Only when empty: anything else there is not the run's to remove.
  std::filesystem::remove(dir, ec);
}

}  // namespace

bool RunInputs::any() const { return given(cookies_file) || given(proxy); }

std::optional<std::string> cookies_for_yt_dlp(const std::optional<std::string>& chosen) {
  if (given(chosen)) return std::string(kCookiesCopyName);
  return chosen;
}

std::vector<std::string> with_proxy_options(std::vector<std::string> args, const RunInputs& in) {
  if (!given(in.proxy)) return args;
  args.insert(args.begin(), {"--config-locations", kProxyOptionsName});
  return args;
}

std::string cookies_missing_text(const std::string& chosen) { return "Файл cookies не найден или недоступен: " + chosen; }

Result<std::unique_ptr<RunFiles>> RunFiles::make(const AppHandle& app, const std::string& lock_name,
                                                 const RunInputs& in) {
  if (!in.any()) return std::unique_ptr<RunFiles>();
  // Read before anything is made: a file that is gone is reported, and never made again.
  std::optional<std::string> cookies;
  if (given(in.cookies_file)) {
    auto bytes = fs::read_file(fs::path_from(*in.cookies_file));
    if (!bytes) return Err(cookies_missing_text(*in.cookies_file));
    cookies = std::move(*bytes);
  }
  const std::string failed = "Не удалось подготовить файлы для yt-dlp: ";
  auto workdir = app.own_data_dir(kToolWorkdir);
  if (!workdir) return Err(failed + workdir.error());
  auto dir = *workdir / fs::unique_name((lock_name.empty() ? std::string("unlocked") : lock_name) + ".", "");
  if (auto made = fs::create_private_dir(dir); !made) return Err(failed + made.error());
  std::vector<std::string> names;
  for (const auto& name : every_name())
    if ((name == kProxyOptionsName && given(in.proxy)) || (name == kCookiesCopyName && cookies)) names.push_back(name);
  std::unique_ptr<RunFiles> files(new RunFiles(dir, names));
  if (given(in.proxy))
    if (auto w = fs::write_file(dir / kProxyOptionsName, proxy_options_text(*in.proxy)); !w)
      return Err("Не удалось записать настройки прокси для yt-dlp: " + w.error());
  if (cookies)
    if (auto w = fs::write_file(dir / kCookiesCopyName, *cookies); !w) return Err(failed + w.error());
  return files;
}

RunFiles::~RunFiles() { remove_files(dir_, names_); }

void RunFiles::hand_to(platform::Command& cmd) const {
  cmd.cwd = dir_;
  cmd.private_dir = dir_;
  cmd.private_files = names_;
}

void remove_leftovers_of_killed_runs(const AppHandle& app) {
  using resumable::JobLock;
  if (auto workdir = app.own_data_dir(kToolWorkdir)) {
    std::error_code ec;
    std::vector<std::filesystem::path> left;
    for (auto it = std::filesystem::directory_iterator(*workdir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind)) left.push_back(it->path());
    }
    for (const auto& dir : left) {
      auto name = fs::path_text(dir.filename());
      auto dot = name.find('.');
      if (dot == std::string::npos) continue;
      auto lock_name = name.substr(0, dot);
      // A run whose lock is held (by its tree, in this copy of the application or another) keeps its
      // files; so does one that had no lock, which nothing tells from a live run.
      auto free = JobLock::if_free(app, lock_name);
      if (!free) continue;
      remove_files(dir, every_name());
      if (!std::filesystem::exists(dir, ec))
        log::info(log::kDownloader, "Удалены файлы запуска yt-dlp, оставшиеся от прерванного запуска: {}", name);
    }
  }
  // The locks of runs whose trees ended with a killed application: taken and let go, the file goes.
  for (const auto& name : JobLock::names(app)) (void)JobLock::if_free(app, name);
}

}  // namespace kx::downloader
