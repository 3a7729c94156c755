#pragma once
// What one run of yt-dlp is handed in files of its own: the proxy in an options file (a command line
// is open to every local user) and a copy of the cookies file the user chose (yt-dlp writes its
// cookies back into the file it is given, and the user's file is only read). They stand in a folder
// of the user's alone that is the run's working folder, named after the run's lock; the reaper that
// the run's tree lives under removes them once nothing of the tree is left, and a start removes those
// of runs whose lock is free.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"
#include "platform/process.h"

namespace kx::downloader {

// The names yt-dlp is given, in the folder it starts in.
inline constexpr const char* kProxyOptionsName = "proxy.conf";
inline constexpr const char* kCookiesCopyName = "cookies.txt";

// What the user chose for the run, as received.
struct RunInputs {
  std::optional<std::string> cookies_file;
  std::optional<std::string> proxy;
  // Whether the run has files of its own (a cookies file or a proxy that is not blank).
  bool any() const;
};

// The cookies file to name on yt-dlp's command line: the copy, when the user chose a file.
std::optional<std::string> cookies_for_yt_dlp(const std::optional<std::string>& chosen);
// `args` with the proxy's options file named in front ("--config-locations" and its name), when the
// run has a proxy; unchanged without one.
std::vector<std::string> with_proxy_options(std::vector<std::string> args, const RunInputs& in);
// The text of a chosen cookies file that is not there.
std::string cookies_missing_text(const std::string& chosen);

class RunFiles {
 public:
  // Writes the run's files into a new folder under the tools' working folder, named after the run's
  // lock (`lock_name`, JobLock::name). Null when the run has none. The errors: the cookies text when
  // the chosen file cannot be read, "Не удалось записать настройки прокси для yt-dlp: " or
  // "Не удалось подготовить файлы для yt-dlp: " and the system's error.
  static Result<std::unique_ptr<RunFiles>> make(const AppHandle& app, const std::string& lock_name,
                                                const RunInputs& in);
  // Removes the files and their folder, unless the reaper already has.
  ~RunFiles();
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The command starts in the folder, and its reaper removes the files with the tree.
  void hand_to(platform::Command& cmd) const;

 private:
  RunFiles(std::filesystem::path dir, std::vector<std::string> names) : dir_(std::move(dir)), names_(std::move(names)) {}
  std::filesystem::path dir_;
  std::vector<std::string> names_;
};

// Start-up: what runs of a killed application left behind, once their trees are gone: their private
// files (whose lock is free) and their lock files.
void remove_leftovers_of_killed_runs(const AppHandle& app);

}  // namespace kx::downloader
