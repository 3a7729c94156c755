#include "downloader/proxy_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/text.h"
#include "platform/fs.h"

namespace kx::downloader {

std::string proxy_options_text(std::string_view proxy) {
  std::string out = "\xEF\xBB\xBF--proxy='";
  for (char c : proxy) {
    // Nothing is special inside single quotes but the quote itself: it ends them, an escaped one
    // stands for itself, and new ones begin.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'\n";
  return out;
}

namespace {

// The user name and password of a proxy address, as they stand in it; none without an "@" or a
// ":" in the part before it.
struct Credentials {
  std::string_view user, password;
};

std::optional<Credentials> credentials(std::string_view proxy) {
  auto at = proxy.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto userinfo = proxy.substr(0, at);
  // A scheme counts only when slashes follow its ":"; "user:password@host" has none.
  auto colon = userinfo.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < userinfo.size() && userinfo[colon + 1] == '/') {
    auto scheme = userinfo.substr(0, colon);
    bool letters = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (letters) {
      userinfo.remove_prefix(colon + 1);
      while (!userinfo.empty() && userinfo.front() == '/') userinfo.remove_prefix(1);
    }
  }
  colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Credentials{userinfo.substr(0, colon), userinfo.substr(colon + 1)};
}

// Live options files, so that quitting removes them before the process ends.
struct LiveFiles {
  std::mutex mutex;
  std::set<const ProxyFile*> files;
};

LiveFiles& live_files() {
  static auto* live = new LiveFiles;  // usable until the process ends
  return *live;
}

constexpr std::string_view kFilePrefix = "proxy-";
constexpr std::string_view kFileSuffix = ".conf";

std::filesystem::path lock_path(const std::filesystem::path& file) {
  auto p = file;
  p.replace_extension(".lock");
  return p;
}

}  // namespace

std::string proxy_password(std::string_view proxy) {
  auto c = credentials(proxy);
  return c ? std::string(c->password) : std::string();
}

std::string mask_proxy_password(std::string_view text, std::string_view proxy) {
  auto c = credentials(proxy);
  std::string out(text);
  if (!c || c->password.empty()) return out;
  const std::string user(c->user);
  const std::string password(c->password);
  for (auto& [name, secret] : {std::pair{user, password}, std::pair{python_quoted(user), python_quoted(password)}}) {
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 1)) {
      if (at == 0 || out[at - 1] != ':') continue;
      bool before_at = out.compare(at + secret.size(), 1, "@") == 0;
      bool after_user = !name.empty() && at >= name.size() + 1 && out.compare(at - 1 - name.size(), name.size(), name) == 0;
      if (!before_at && !after_user) continue;
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

std::string python_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

Result<std::shared_ptr<const ProxyFile>> ProxyFile::write(const std::filesystem::path& folder,
                                                          const std::optional<std::string>& proxy) {
  if (!proxy || text::is_blank(*proxy)) return std::shared_ptr<const ProxyFile>();
  auto path = folder / fs::unique_name(kFilePrefix, kFileSuffix);
  const std::string failed = "Не удалось записать настройки прокси для yt-dlp: ";
  // Declared before the guard, so that a file that fails to be written is let go after it.
  std::shared_ptr<ProxyFile> file;
  // Made and registered in one step: quitting finds either nothing on disk or a file it removes.
  auto& live = live_files();
  std::lock_guard guard(live.mutex);
  // The lock first: a file is never there without its holder.
  auto lock = platform::FileLock::try_take(lock_path(path));
  if (!lock) return Err(failed + lock.error());
  if (!*lock) return Err(failed + "the name is taken");
  file = std::make_shared<ProxyFile>(path, *proxy, std::move(*lock));
  live.files.insert(file.get());
  if (auto written = fs::write_file(path, proxy_options_text(*proxy)); !written) return Err(failed + written.error());
  return std::shared_ptr<const ProxyFile>(std::move(file));
}

ProxyFile::ProxyFile(std::filesystem::path path, std::string_view proxy, std::unique_ptr<platform::FileLock> lock)
    : path_(std::move(path)),
      proxy_(proxy),
      lock_(std::move(lock)),
      masked_([proxy = proxy_](std::string_view message) { return mask_proxy_password(message, proxy); }) {}

ProxyFile::~ProxyFile() {
  // Removed while still registered: a quit that comes meanwhile waits for both names to be gone
  // rather than end the process between them.
  auto& live = live_files();
  std::lock_guard guard(live.mutex);
  remove();
  live.files.erase(this);
}

void ProxyFile::remove() const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (lock_) std::filesystem::remove(lock_path(path_), ec);
}

std::vector<std::string> ProxyFile::args() const { return {"--config-locations", fs::path_text(path_.filename())}; }

std::vector<std::string> with_proxy_file(std::vector<std::string> args, const ProxyFile* file) {
  if (!file) return args;
  auto front = file->args();
  args.insert(args.begin(), front.begin(), front.end());
  return args;
}

std::string without_proxy_password(std::string_view text, const ProxyFile* file) {
  return file ? file->scrub(text) : std::string(text);
}

void remove_live_proxy_files() {
  auto& live = live_files();
  std::lock_guard guard(live.mutex);
  for (auto* file : live.files) file->remove();
}

void remove_stale_proxy_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto name = fs::path_text(it->path().filename());
    if (name.rfind(kFilePrefix, 0) != 0) continue;
    if (name.ends_with(kFileSuffix)) found.push_back(it->path());
    else if (name.ends_with(".lock")) found.push_back(std::filesystem::path(it->path()).replace_extension(kFileSuffix));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  for (auto& file : found) {
    // Held: a running copy of the application uses it.
    auto lock = platform::FileLock::try_take(lock_path(file));
    if (!lock || !*lock) continue;
    std::error_code removed;
    bool gone = std::filesystem::remove(file, removed);
    if (removed) log::warn(log::kDownloader, "Не удалось удалить старые настройки прокси {}: {}", fs::path_text(file), fs::os_error(removed));
    else if (gone) log::info(log::kDownloader, "Удалены настройки прокси, оставшиеся от прерванного запуска: {}", fs::path_text(file.filename()));
    std::filesystem::remove(lock_path(file), removed);
  }
}

}  // namespace kx::downloader
