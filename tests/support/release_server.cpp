/*
 * Runs release_server.py as a child process and talks to it through two files in the test's
 * directory: the routes, rewritten in full at each change, and a request log that is read back on
 * demand. The constructor creates both files before it starts the script, then forms the base
 * address from the port the script prints. For HTTPS, make_test_tls has to run first, as its
 * certificate and key go to the script as arguments.
 */
#include "support/release_server.h"

#include <stdexcept>

#include "support/script_server.h"
#include "support/test_app.h"

namespace kx::test {
namespace {

// Throws both when openssl can't be run and when it reports failure, so the steps that follow can
// count on its output files.
void run_openssl(const std::vector<std::string>& args) {
  platform::Command c;
  c.program = "openssl";
  c.search_path = true;
  c.args = args;
  c.pipe_stdout = true;
  c.pipe_stderr = true;
  auto r = platform::run_captured(c);
  if (!r || !r->status.success())
    throw std::runtime_error("openssl failed: " + (r ? r->err : r.error()));
}

}  // namespace

// The order is fixed: the CA must exist before it can sign the server's request. `dir` must exist
// already, because openssl writes there first and doesn't create directories.
TlsFiles make_test_tls(const std::filesystem::path& dir) {
  TlsFiles t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto s = [](const std::filesystem::path& p) { return p.string(); };
  // "-nodes" leaves the key unencrypted; otherwise openssl would ask for a passphrase.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               s(dir / "ca.key"), "-out", s(t.ca_cert), "-days", "2", "-subj", "/CN=kx test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               s(t.server_key), "-out", s(dir / "server.csr"), "-subj", "/CN=127.0.0.1"});
  write_file(dir / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run_openssl({"x509", "-req", "-in", s(dir / "server.csr"), "-CA", s(t.ca_cert), "-CAkey", s(dir / "ca.key"),
               "-CAcreateserial", "-out", s(t.server_cert), "-days", "2", "-extfile", s(dir / "server.ext")});
  return t;
}

ReleaseServer::ReleaseServer(const std::filesystem::path& dir, std::optional<TlsFiles> tls)
    : routes_file_(dir / "routes.json"), log_file_(dir / "requests.log") {
  write_routes();
  write_file(log_file_, "");
  std::vector<std::string> args{"--routes", routes_file_.string(), "--log", log_file_.string()};
  if (tls) args.insert(args.end(), {"--cert", tls->server_cert.string(), "--key", tls->server_key.string()});
  auto server = start_script_server("release_server.py", args);
  child_ = std::move(server.child);
  // "PORT <n>"
  auto port = server.first_line.substr(server.first_line.find(' ') + 1);
  base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
}

ReleaseServer::~ReleaseServer() = default;  // the child dies with its handle

void ReleaseServer::set(const std::string& path, const Route& route) {
  routes_[path] = route;
  write_routes();
}

void ReleaseServer::remove(const std::string& path) {
  routes_.erase(path);
  write_routes();
}

std::string ReleaseServer::url(const std::string& path) const { return base_ + path; }

void ReleaseServer::write_routes() const {
  json::Json all = json::Json::object();
  for (auto& [path, r] : routes_) {
    json::Json j{{"status", r.status}, {"body", r.body}, {"headers", r.headers}, {"no_length", r.no_length},
                 {"chunk", r.chunk}, {"delay_ms", r.delay_ms}, {"head_delay_ms", r.head_delay_ms}};
    // The optional settings are written only when set, so the script can tell "not asked for" from
    // 0, as with a stall after 0 bytes.
    if (r.body_file) j["body_file"] = r.body_file->string();
    if (r.stall_after) j["stall_after"] = *r.stall_after;
    if (r.cut_after) j["cut_after"] = *r.cut_after;
    if (r.filler) j["filler"] = *r.filler;
    if (r.length) j["length"] = *r.length;
    all[path] = j;
  }
  // Replaced in one step so the server never reads half a file.
  auto tmp = routes_file_;
  // The temporary file sits beside the real one because rename can't cross file systems.
  tmp += ".tmp";
  write_file(tmp, all.dump());
  std::filesystem::rename(tmp, routes_file_);
}

std::vector<ReleaseServer::Request> ReleaseServer::requests() const {
  std::vector<Request> out;
  // Taking only lines that end in a newline leaves out an entry the server is still writing, which
  // would fail to parse.
  for (const auto& line : complete_lines(log_file_)) {
    if (line.empty()) continue;
    auto j = json::Json::parse(line);
    out.push_back({j["event"], j["path"], j["headers"]});
  }
  return out;
}

// Counting starts alone gives one entry per request and includes those still being answered.
std::vector<ReleaseServer::Request> ReleaseServer::started(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.event == "start" && (path.empty() || r.path == path)) out.push_back(r);
  return out;
}

}  // namespace kx::test
