#pragma once
// The application handle: everything a command or task may reach. Copies share one instance;
// tests build one over a temporary folder with a recording event sink and opener.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kx {
class Runtime;
namespace downloader { struct DownloadState; }
namespace updater { struct UpdateState; }
namespace app_updater { struct AppUpdateState; }

// How paths and links leave the application; the shell fills it in, tests record the calls.
class Opener {
 public:
  virtual ~Opener() = default;
  // A file with its default application, a folder in the file manager.
  virtual Result<void> open_path(const std::string& path) = 0;
  // The file manager started plainly with the path as its one argument, not waited for.
  virtual Result<void> start_file_manager(const std::filesystem::path& path) = 0;
  virtual Result<void> open_url(const std::string& url) = 0;
};

// The system's opener (platform layer).
std::shared_ptr<Opener> system_opener();

using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// The build's settings of the services the program talks to; only the tests' entry points change
// them (tests/tools/service_env.h).
struct ServiceSettings {
  std::string github_api = KX_GITHUB_API;
  std::string release_endpoint = KX_RELEASE_ENDPOINT;
  std::string updater_pubkey = KX_UPDATER_PUBKEY;
  // Extra CA bundle trusted by the HTTP layer (tests' own certificate); empty = system store only.
  std::string ca_bundle;
  // Time limit of a metadata fetch.
  std::chrono::milliseconds fetch_timeout{90'000};
};

class AppHandle {
 public:
  struct Options {
    // Replaces the system's local data folder (the identifier folder is still appended).
    std::optional<std::filesystem::path> local_data_root;
    EventSink emit;
    std::shared_ptr<Opener> opener;
    ServiceSettings services;
  };

  static AppHandle create(Options options);

  // The data folder <local data>/com.korvex.app (not created here).
  Result<std::filesystem::path> app_local_data_dir() const;
  // The data folder, or its folder `sub`, made with every missing parent, for what is kept there:
  // fails with "app_local_data_dir недоступен: {e}", "Не удалось создать {dir}: {e}", or "Папка
  // данных {dir} не используется: принадлежит другому пользователю" (whoever owns the data folder
  // would choose, through config.json, the programs that run).
  Result<std::filesystem::path> own_data_dir(std::string_view sub = {}) const;
  // The log folder <data folder>/logs (not created here).
  Result<std::filesystem::path> app_log_dir() const;

  downloader::DownloadState& download_state() const;
  updater::UpdateState& update_state() const;
  app_updater::AppUpdateState& app_update_state() const;
  Runtime& runtime() const;
  Opener& opener() const;
  const ServiceSettings& services() const;

  // Sends an event to the page; a failed emit is dropped.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) const;
  // The shell attaches its event delivery once the window exists.
  void set_event_sink(EventSink sink) const;
  void set_opener(std::shared_ptr<Opener> opener) const;

  struct Shared;

 private:
  explicit AppHandle(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace kx
