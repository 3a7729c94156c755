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
#include "platform/lock.h"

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

// `text` with what the user typed as the proxy's user name and password (between "://" and the
// last "@") written as "***", every piece of it wherever it stands alone: the whole, the name, the
// password and the runs between ":", "/", "?", "#", "@" and white space, as typed, percent-decoded
// or as Python quotes it. A URL reader that misreads the address ("Port could not be cast to
// integer value as 'pass'") shows such a piece. A piece inside a longer word stays: a password
// "x" leaves "proxy" readable. A text that ends inside a piece (cut at a bound) loses that end.
std::string mask_proxy_password(std::string_view text, std::string_view proxy);

// An options file that lives as long as this object: it is removed when the object goes, or on
// quitting (remove_live_proxy_files). While it lives, the proxy's password is masked in the log.
// A lock beside it, held while it lives, tells a live file from one left by a killed run.
class ProxyFile {
 public:
  // Null for an absent or blank proxy. The file is made in `folder`, the folder yt-dlp starts in,
  // and yt-dlp gets its bare name, so no part of the folder's path can read as "~" or a variable.
  static Result<std::shared_ptr<const ProxyFile>> write(const std::filesystem::path& folder,
                                                        const std::optional<std::string>& proxy);
  // Made by write(), which registers it for quitting.
  ProxyFile(std::filesystem::path path, std::string_view proxy, std::unique_ptr<platform::FileLock> lock);
  ProxyFile(const ProxyFile&) = delete;
  ProxyFile& operator=(const ProxyFile&) = delete;
  ~ProxyFile();

  // "--config-locations" and the file's name, to go before the link's "--".
  std::vector<std::string> args() const;
  const std::filesystem::path& path() const { return path_; }
  // The text with this proxy's password masked (mask_proxy_password).
  std::string scrub(std::string_view text) const { return mask_proxy_password(text, proxy_); }
  // Removes the file and its lock's file (the lock itself is held until the object goes).
  void remove() const;

 private:
  std::filesystem::path path_;
  std::string proxy_;
  std::unique_ptr<platform::FileLock> lock_;
  log::Secret masked_;
};

// `args` with the file's options in front; `args` unchanged without a file.
std::vector<std::string> with_proxy_file(std::vector<std::string> args, const ProxyFile* file);
// The text with the file's proxy password masked; unchanged without a file.
std::string without_proxy_password(std::string_view text, const ProxyFile* file);

// Quitting: every options file still in use is removed now, before the process ends.
void remove_live_proxy_files();
// Start-up: options files in `folder` that no running copy of the application holds (left by a
// killed run) are removed.
void remove_stale_proxy_files(const std::filesystem::path& folder);

}  // namespace kx::downloader
