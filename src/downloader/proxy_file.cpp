#include "downloader/proxy_file.h"

#include <fmt/format.h>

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

Result<std::shared_ptr<const ProxyFile>> ProxyFile::write(const std::filesystem::path& folder,
                                                          const std::optional<std::string>& proxy) {
  if (!proxy || text::is_blank(*proxy)) return std::shared_ptr<const ProxyFile>();
  static std::atomic<unsigned> made{0};
  std::random_device random;
  auto name = fmt::format("proxy-{:08x}{:08x}-{}.conf", random(), random(), made.fetch_add(1));
  auto path = folder / name;
  if (auto written = fs::write_file(path, proxy_options_text(*proxy)); !written)
    return Err("Не удалось записать настройки прокси для yt-dlp: " + written.error());
  return std::shared_ptr<const ProxyFile>(std::make_shared<ProxyFile>(std::move(path)));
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
