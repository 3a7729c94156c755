#include "downloader/proxy_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>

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

std::string proxy_password(std::string_view proxy) {
  auto at = proxy.rfind('@');
  if (at == std::string_view::npos) return {};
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
  return colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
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
  static std::atomic<unsigned> made{0};
  std::random_device random;
  auto name = fmt::format("proxy-{:08x}{:08x}-{}.conf", random(), random(), made.fetch_add(1));
  auto path = folder / name;
  if (auto written = fs::write_file(path, proxy_options_text(*proxy)); !written)
    return Err("Не удалось записать настройки прокси для yt-dlp: " + written.error());
  return std::shared_ptr<const ProxyFile>(std::make_shared<ProxyFile>(std::move(path), *proxy));
}

ProxyFile::~ProxyFile() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<std::string> ProxyFile::args() const { return {"--config-locations", fs::path_text(path_.filename())}; }

std::vector<std::string> with_proxy_file(std::vector<std::string> args, const ProxyFile* file) {
  if (!file) return args;
  auto front = file->args();
  args.insert(args.begin(), front.begin(), front.end());
  return args;
}

}  // namespace kx::downloader
