#pragma once
// yt-dlp's proxy handed over in an options file of the user's alone: a command line is open to
// every local user (ps, /proc/<pid>/cmdline), and a proxy address may carry a password.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kx::downloader {

// The options file's text: "--proxy=" and the value as received in single quotes (yt-dlp splits an
// options file as a POSIX shell would, comments included), after a UTF-8 byte-order mark, which
// makes yt-dlp read the file as UTF-8 whatever the system's encoding.
std::string proxy_options_text(std::string_view proxy);

// An options file that lives as long as this object: it is removed when the object goes.
class ProxyFile {
 public:
  // Null for an absent or blank proxy. The file is made in `folder`, the folder yt-dlp starts in,
  // and yt-dlp gets its bare name, so no part of the folder's path can read as "~" or a variable.
  static Result<std::shared_ptr<const ProxyFile>> write(const std::filesystem::path& folder,
                                                        const std::optional<std::string>& proxy);
  explicit ProxyFile(std::filesystem::path path) : path_(std::move(path)) {}
  ProxyFile(const ProxyFile&) = delete;
  ProxyFile& operator=(const ProxyFile&) = delete;
  ~ProxyFile();

  // "--config-locations" and the file's name, to go before the link's "--".
  std::vector<std::string> args() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `args` with the file's options in front; `args` unchanged without a file.
std::vector<std::string> with_proxy_file(std::vector<std::string> args, const ProxyFile* file);

}  // namespace kx::downloader
