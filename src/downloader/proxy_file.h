#pragma once
// yt-dlp's proxy handed over in an options file of the user's alone: a command line is open to
// every local user (ps, /proc/<pid>/cmdline), and a proxy address may carry a password.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/logger.h"
#include "common/result.h"

namespace kx::downloader {

// The options file's text: "--proxy=" and the value as received in single quotes (yt-dlp splits an
// options file as a POSIX shell would, comments included), after a UTF-8 byte-order mark, which
// makes yt-dlp read the file as UTF-8 whatever the system's encoding.
std::string proxy_options_text(std::string_view proxy);

// The password of a proxy address ("scheme://user:password@host:port", the scheme's slashes or the
// whole scheme left out too): what stands between the user name's ":" and the last "@"; empty
// when there is none.
std::string proxy_password(std::string_view proxy);

// The text as Python writes it inside quotes when it shows a value (repr): "\" doubled and "'"
// escaped. yt-dlp shows a malformed proxy address that way in its error.
std::string python_quoted(std::string_view text);

// An options file that lives as long as this object: it is removed when the object goes. While it
// lives, the proxy's password, as it is and as yt-dlp's errors show it, is kept out of the log.
class ProxyFile {
 public:
  // Null for an absent or blank proxy. The file is made in `folder`, the folder yt-dlp starts in,
  // and yt-dlp gets its bare name, so no part of the folder's path can read as "~" or a variable.
  static Result<std::shared_ptr<const ProxyFile>> write(const std::filesystem::path& folder,
                                                        const std::optional<std::string>& proxy);
  ProxyFile(std::filesystem::path path, std::string_view proxy)
      : path_(std::move(path)), password_(proxy_password(proxy)), shown_password_(python_quoted(proxy_password(proxy))) {}
  ProxyFile(const ProxyFile&) = delete;
  ProxyFile& operator=(const ProxyFile&) = delete;
  ~ProxyFile();

  // "--config-locations" and the file's name, to go before the link's "--".
  std::vector<std::string> args() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  log::Secret password_;
  log::Secret shown_password_;
};

// `args` with the file's options in front; `args` unchanged without a file.
std::vector<std::string> with_proxy_file(std::vector<std::string> args, const ProxyFile* file);

}  // namespace kx::downloader
