#pragma once
// A small HTTP client over libcurl for the two updaters: one GET at a time, the body streamed to
// the caller, failures described in one short English phrase.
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

// Zero means "no limit of our own".
struct Limits {
  std::chrono::milliseconds connect{0};
  // From sending until the body has been read.
  std::chrono::milliseconds total{0};
  // The longest wait for the response head, and then between two pieces of the body.
  std::chrono::milliseconds read{0};
};

struct ClientOptions {
  std::string user_agent;
  Limits limits;
  // A CA file trusted in addition to the system's store (tests' own certificate); empty: none.
  std::string extra_ca_file;
  // Refuse every scheme but https, redirects included.
  bool https_only = false;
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

// How one request ended. No head: no response arrived (`error` says why). A head and an error:
// the body failed. `stopped`: a callback ended the transfer, which is not an error of the client.
struct Transfer {
  std::optional<Head> head;
  std::optional<std::string> error;
  bool stopped = false;
};

class Client {
 public:
  // Fails with "builder error: ..." when the client cannot be set up.
  static Result<Client> build(ClientOptions options);

  // Called once with the final response's head (redirects followed); false ends the transfer
  // before any body is read.
  using OnHead = std::function<bool(const Head&)>;
  // Called with each piece of the body in order; false ends the transfer.
  using OnData = std::function<bool(std::string_view)>;

  Transfer get(const std::string& url, const std::vector<std::string>& headers, const OnHead& on_head,
               const OnData& on_data) const;

  // GET with the whole body in `body`; the body is read only for a status in 200 to 299.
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
