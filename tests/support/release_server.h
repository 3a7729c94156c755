#pragma once
// A local HTTP or HTTPS server (tests/support/release_server.py) whose routes a test sets and may
// change while it runs, with a log of the requests it received.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process.h"

namespace kx::test {

struct Route {
  int status = 200;
  std::string body;
  std::optional<std::filesystem::path> body_file;
  std::map<std::string, std::string> headers;
  bool no_length = false;
  int chunk = 0;             // bytes per write; 0: all at once
  int delay_ms = 0;          // pause before each write after the first
  int head_delay_ms = 0;     // pause before the head
  std::optional<int> stall_after;  // bytes sent before the server goes silent
  std::optional<int> cut_after;    // bytes sent before the connection closes early
  std::optional<std::uint64_t> filler;  // a generated body of this many bytes, never held whole
  std::optional<std::uint64_t> length;  // with filler: the Content-Length announced (none without)
};

struct TlsFiles {
  std::filesystem::path ca_cert;      // what the client is told to trust
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost, signed by the CA
  std::filesystem::path server_key;
};

// Makes a throw-away CA and a server certificate signed by it in `dir` (openssl).
TlsFiles make_test_tls(const std::filesystem::path& dir);

class ReleaseServer {
 public:
  // Serves from 127.0.0.1 on a free port; HTTPS when `tls` is given.
  explicit ReleaseServer(const std::filesystem::path& dir, std::optional<TlsFiles> tls = std::nullopt);
  ~ReleaseServer();

  void set(const std::string& path, const Route& route);
  void remove(const std::string& path);
  std::string url(const std::string& path) const;

  struct Request {
    std::string event;  // "start" or "end"
    std::string path;
    json::Json headers;  // names in lower case
  };
  std::vector<Request> requests() const;
  // Only the starts, for `path` (all paths when empty).
  std::vector<Request> started(const std::string& path = "") const;

 private:
  void write_routes() const;
  std::filesystem::path routes_file_, log_file_;
  std::map<std::string, Route> routes_;
  std::string base_;
  std::unique_ptr<platform::Child> child_;
};

}  // namespace kx::test
