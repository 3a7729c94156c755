#pragma once
// A small HTTPS client over libcurl for the two updaters: one GET at a time, the body streamed to
// the caller, failures described in one short English phrase. What it fetches decides what code
// runs next, so it speaks HTTPS only, redirects included, and every body has a size limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kx::net {

// Body limits of what the updaters fetch: a document (release JSON, checksums, manifest) is a few
// kilobytes in practice; a program (the yt-dlp executable, the installer) some tens of megabytes.
inline constexpr std::uint64_t kDocumentBodyLimit = std::uint64_t{4} * 1024 * 1024;
inline constexpr std::uint64_t kProgramBodyLimit = std::uint64_t{256} * 1024 * 1024;

// For the times, zero means "no limit of our own".
struct Limits {
  std::chrono::milliseconds connect{0};
  // From sending until the body has been read.
  std::chrono::milliseconds total{0};
  // The longest wait for the response head, and then between two pieces of the body.
  std::chrono::milliseconds read{0};
  // The most body bytes of a successful answer; a larger one is refused at its announced length
  // or at the byte that passes the limit. Required.
  std::uint64_t max_body = 0;
};

// A program download (the yt-dlp executable, the installer): no total limit, so a slow line can
// finish; a stalled one cannot hang, and an endless one stops at the size limit.
inline constexpr Limits kProgramDownloadLimits{.connect = std::chrono::seconds(15),
                                               .total = {},
                                               .read = std::chrono::seconds(60),
                                               .max_body = kProgramBodyLimit};

struct ClientOptions {
  std::string user_agent;
  Limits limits;
  // A CA file trusted in addition to the system's store (tests' own certificate); empty: none.
  std::string extra_ca_file;
};

struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The last header of that name (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// "404 Not Found"; "599 <unknown status code>" for a number the standard does not name.
std::string status_text(long status);

// A Content-Length value as a decimal unsigned number ("+" allowed); none otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "4 MiB" for whole mebibytes, else the byte count with " bytes".
std::string size_limit_text(std::uint64_t bytes);

// How one request ended. No head: no response arrived (`error` says why). A head and an error:
// the body failed. `stopped`: a callback ended the transfer, which is not an error of the client.
// `too_large`: the body passed the limit (`error` says so); less than the whole body was read.
struct Transfer {
  std::optional<Head> head;
  std::optional<std::string> error;
  bool stopped = false;
  bool too_large = false;
};

class Client {
 public:
  // Fails with "builder error: ..." when the client cannot be set up (no user agent, no body limit).
  static Result<Client> build(ClientOptions options);

  // Called once with the final response's head (redirects followed); false ends the transfer
  // before any body is read.
  using OnHead = std::function<bool(const Head&)>;
  // Called with each piece of the body in order; false ends the transfer.
  using OnData = std::function<bool(std::string_view)>;

  Transfer get(const std::string& url, const std::vector<std::string>& headers, const OnHead& on_head,
               const OnData& on_data) const;

  // GET with the whole body in `body` (never more than the limit); the body is read only for a
  // status in 200 to 299.
  Transfer get_all(const std::string& url, const std::vector<std::string>& headers, std::string& body) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions o) : options_(std::move(o)) {}
  ClientOptions options_;
};

// Descriptions of failures, as they reach error texts.
std::string describe_send_error(const std::string& url, std::string_view cause);
std::string describe_body_error(const std::string& url, std::string_view cause);
std::string describe_decode_error(std::string_view cause);

}  // namespace kx::net
