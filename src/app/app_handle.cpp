/*
 * Backs the handle with one heap object that holds the settings, the subsystem states, the task
 * runtime and the two replaceable outlets, the event sink and the opener. Folder queries build on
 * one another: the data folder's path comes first, and the log folder and checked subfolders
 * derive from it. Settings are written in create, before any copy of the handle exists, and read
 * without a lock afterwards. The outlets can change while tasks run, so a mutex guards them.
 */
#include "app/app_handle.h"

#include <mutex>

#include "app/identity.h"
#include "app/managed_states.h"
#include "app/runtime.h"
#include "platform/fs.h"
#include "platform/open.h"
#include "platform/paths.h"

namespace kx {

struct AppHandle::Shared {
  std::optional<std::filesystem::path> local_data_root;
  ServiceSettings services;
  downloader::DownloadState download;
  updater::UpdateState update;
  app_updater::AppUpdateState app_update;
  // Declared after the three states, so it is destroyed before them: its destructor joins the
  // other workers while those states still exist.
  Runtime runtime;
  mutable std::mutex outlets_mutex;
  EventSink emit;
  std::shared_ptr<Opener> opener;
};

namespace {

class SystemOpener final : public Opener {
 public:
  Result<void> open_path(const std::string& path) override { return platform::open_with_default_app(path); }
  Result<void> start_file_manager(const std::filesystem::path& path) override {
    return platform::start_file_manager(path);
  }
  Result<void> open_url(const std::string& url) override { return platform::open_url(url); }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<SystemOpener>(); }

AppHandle AppHandle::create(Options options) {
  auto s = std::make_shared<Shared>();
  s->local_data_root = std::move(options.local_data_root);
  s->services = std::move(options.services);
  s->emit = std::move(options.emit);
  s->opener = options.opener ? std::move(options.opener) : system_opener();
  return AppHandle(std::move(s));
}

Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
  // The override replaces only the root: /tmp/t gives /tmp/t/com.korvex.app.
  if (s_->local_data_root) return *s_->local_data_root / std::string(identity::kIdentifier);
  auto root = platform::local_data_dir();
  if (!root) return Err(root.error());
  return *root / std::string(identity::kIdentifier);
}

Result<std::filesystem::path> AppHandle::own_data_dir(std::string_view sub) const {
  auto data = app_local_data_dir();
  if (!data) return Err("app_local_data_dir недоступен: " + data.error());
  auto dir = sub.empty() ? *data : *data / fs::path_from(sub);
  if (auto made = fs::create_dirs(dir); !made)
    return Err("Не удалось создать " + fs::path_text(dir) + ": " + made.error());
  // Checked after creation, when the folder exists, and on the data folder itself even when a
  // subfolder was asked for.
  if (auto owned = fs::check_owned(*data); !owned)
    return Err("Папка данных " + fs::path_text(*data) + " не используется: " + owned.error());
  return dir;
}

Result<std::filesystem::path> AppHandle::app_log_dir() const {
  auto data = app_local_data_dir();
  if (!data) return data;
  return *data / "logs";
}

downloader::DownloadState& AppHandle::download_state() const { return s_->download; }
updater::UpdateState& AppHandle::update_state() const { return s_->update; }
app_updater::AppUpdateState& AppHandle::app_update_state() const { return s_->app_update; }
Runtime& AppHandle::runtime() const { return s_->runtime; }
const ServiceSettings& AppHandle::services() const { return s_->services; }

Opener& AppHandle::opener() const {
  std::lock_guard lock(s_->outlets_mutex);
  return *s_->opener;
}

void AppHandle::emit(std::string_view name, const nlohmann::ordered_json& payload) const {
  EventSink sink;
  {
    // The sink is copied under the lock and called outside it, so a slow sink holds up nobody and
    // one that calls back into the handle cannot deadlock.
    std::lock_guard lock(s_->outlets_mutex);
    sink = s_->emit;
  }
  // Events sent before a sink is attached are dropped, not queued.
  if (!sink) return;
  try {
    sink(name, payload);
  } catch (...) {
    // A failed emit is dropped; the emitting task goes on.
  }
}

// An emit that has already copied the old sink may still call it after this returns.
void AppHandle::set_event_sink(EventSink sink) const {
  std::lock_guard lock(s_->outlets_mutex);
  s_->emit = std::move(sink);
}

void AppHandle::set_opener(std::shared_ptr<Opener> opener) const {
  std::lock_guard lock(s_->outlets_mutex);
  s_->opener = std::move(opener);
}

}  // namespace kx
