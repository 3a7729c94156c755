#pragma once
// yt-dlp's proxy handed over in an options file of the user's alone (among a run's private files,
// downloader/run_files.h): a command line is open to every local user (ps, /proc/<pid>/cmdline), and
// a proxy address may carry a password.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/logger.h"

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

// While the object lives, the proxy's password is masked in every log line (for as long as the runs
// that use the proxy last). Null for an absent proxy or one without a password.
std::unique_ptr<log::Secret> mask_in_log(const std::optional<std::string>& proxy);

}  // namespace kx::downloader
