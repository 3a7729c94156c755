/*
 * Runs blocking HTTPS GET requests through libcurl and streams each answer to the caller's
 * callbacks. Client::get creates one Exchange per request, and the header, body and progress
 * callbacks all work on it while curl_easy_perform runs. Header lines build a Head, which is
 * settled before a body byte reaches on_data. A callback that wants to end the transfer sets a
 * flag in the Exchange and then returns an aborting value; get reads those flags before the
 * CURLcode, since libcurl reports a deliberate abort as a failure too.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <mutex>

namespace kx::net {
namespace {

// The casts to unsigned char are needed because std::tolower is undefined for negative values
// other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Returns a view into the argument, so the text must outlive it. A header line holding just "\r\n"
// becomes empty, which is how on_header_line recognises the end of a head.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

bool starts_with_https(std::string_view url) { return url.size() >= 8 && iequals(url.substr(0, 8), "https://"); }

bool global_init() {
  // The static runs libcurl's initialisation once, even with concurrent callers, and keeps its
  // result: after a failure every later Client::build fails too.
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc == CURLE_OK;
}

// State of one request, shared with libcurl's callbacks.
struct Exchange {
  // Both callbacks are borrowed from the caller of Client::get, which outlives the transfer
  // because get blocks.
  const Client::OnHead* on_head;
  const Client::OnData* on_data;
  Head current;
  // received never exceeds max_body, so the subtraction in on_body cannot wrap. With max_body 100
  // and received 90, a piece of 10 bytes is taken and one of 11 is refused.
  std::uint64_t max_body = 0;
  std::uint64_t received = 0;
  bool head_done = false;
  // These three flags record why a callback aborted; the CURLcode alone cannot tell a caller's
  // stop from a body over the limit.
  bool stopped = false;
  bool stalled = false;
  bool too_large = false;
  std::chrono::milliseconds read_limit{0};
  // Starts with the request, so the read limit also covers connecting and waiting for the first
  // header line.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // Settles the final head and returns false when the transfer must end. head_done is set first,
  // so the head is reported even when refused and on_head is not asked a second time.
  bool finish_head() {
    head_done = true;
    // A body announced larger than the limit is refused before the caller sees anything.
    if (current.success()) {
      // A missing or unreadable length passes here; on_body still counts the bytes that really
      // arrive.
      auto length = current.header("Content-Length");
      auto announced = length ? parse_content_length(*length) : std::nullopt;
      if (announced && *announced > max_body) {
        too_large = true;
        return false;
      }
    }
    if (!(*on_head)(current)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// A redirect status without Location leads nowhere, so it counts as the final answer and reaches
// the caller.
bool is_followed_redirect(const Head& h) {
  bool redirect = h.status == 301 || h.status == 302 || h.status == 303 || h.status == 307 || h.status == 308;
  return redirect && h.header("Location").has_value();
}

// libcurl calls this once per header line, for every response in a redirect chain. Returning
// anything but the line's length aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  ex->last_activity = std::chrono::steady_clock::now();
  if (ex->head_done) return line.size();  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line drops the headers of the previous response, so an interim or redirect head
    // never mixes with the final one.
    ex->current = Head{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 206 Partial Content" the space is at index 8, the digits give 206, and the
      // loop stops at the next space.
      long status = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
      ex->current.status = status;
    }
    return line.size();
  }
  auto content = trim_ascii(line);
  // With a 302 carrying Location and then a 200, the first blank line leaves head_done false and
  // the second one hands over the 200.
  if (content.empty()) {
    // End of a head: an interim or followed one is not the answer.
    if (ex->current.status < 200 || is_followed_redirect(ex->current)) return line.size();
    return ex->finish_head() ? line.size() : 0;
  }
  // Splitting at the first colon keeps later ones in the value: "X: a:b" gives "X" and "a:b". A
  // line without a colon is dropped.
  auto colon = content.find(':');
  if (colon != std::string_view::npos)
    ex->current.headers.emplace_back(std::string(trim_ascii(content.substr(0, colon))),
                                     std::string(trim_ascii(content.substr(colon + 1))));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->last_activity = std::chrono::steady_clock::now();
  // Should body bytes come before a head was settled, the head read so far is settled now, keeping
  // on_head ahead of on_data.
  if (!ex->head_done && !ex->finish_head()) return 0;
  // Checked before the piece is handed on, so no caller ever holds more than the limit.
  if (size * n > ex->max_body - ex->received) {
    ex->too_large = true;
    return 0;
  }
  ex->received += size * n;
  if (!(*ex->on_data)(std::string_view(data, size * n))) {
    ex->stopped = true;
    return 0;
  }
  return size * n;
}

// libcurl calls this regularly even when no data flows, which is what lets a silent connection be
// noticed. A nonzero return aborts; a read limit of zero disables the check.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->read_limit.count() > 0 && std::chrono::steady_clock::now() - ex->last_activity > ex->read_limit) {
    ex->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// When a name is repeated the last value wins. A header that is present but empty gives an empty
// string, not nullopt.
std::optional<std::string> Head::header(std::string_view name) const {
  std::optional<std::string> found;
  for (auto& [k, v] : headers)
    if (iequals(k, name)) found = v;
  return found;
}

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

// Used while no head has been settled; once one has, get uses describe_body_error instead.
std::string describe_send_error(const std::string& url, std::string_view cause) {
  return fmt::format("error sending request for url ({}): {}", url, cause);
}
std::string describe_body_error(const std::string& url, std::string_view cause) {
  return fmt::format("request or response body error for url ({}): {}", url, cause);
}
std::string describe_decode_error(std::string_view cause) { return fmt::format("error decoding response body: {}", cause); }

// Accepts digits with at most one leading '+': "+12" gives 12, while "", "+", "-1" and "1 2" give
// nullopt.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161, a digit 5
    // reaches exactly UINT64_MAX and a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Whole mebibytes are shortened: 1048576 gives "1 MiB", but 1572864 gives "1572864 bytes".
std::string size_limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// A body limit is mandatory, whereas a zero read or total limit means none and a zero connect
// limit leaves libcurl's default.
Result<Client> Client::build(ClientOptions options) {
  if (!global_init()) return Err("builder error: libcurl could not be initialised");
  if (options.user_agent.empty()) return Err("builder error: no user agent");
  if (options.limits.max_body == 0) return Err("builder error: no body size limit");
  return Client(std::move(options));
}

// An HTTP error status is not a transfer error: a 404 comes back in head with no error text unless
// something else fails. The callbacks run on the calling thread, inside this call.
Transfer Client::get(const std::string& url, const std::vector<std::string>& headers, const OnHead& on_head,
                     const OnData& on_data) const {
  Transfer out;
  if (!starts_with_https(url)) {
    out.error = describe_send_error(url, "only https is allowed");
    return out;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.error = describe_send_error(url, "libcurl could not start a request");
    return out;
  }
  Exchange ex{&on_head, &on_data};
  ex.read_limit = options_.limits.read;
  ex.max_body = options_.limits.max_body;
  // Zeroed so that a nonempty first character later shows that libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Stays null without extra headers, which libcurl accepts. libcurl does not copy the list, so it
  // is freed only after the transfer.
  curl_slist* list = nullptr;
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Applies the https rule to each redirect target as well; the check at the top sees just the
  // first address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (options_.limits.connect.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.limits.connect.count()));
  // Bounds the whole transfer including redirects, even while data keeps flowing, unlike the read
  // limit.
  if (options_.limits.total.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.limits.total.count()));
  // The system store stays trusted through its folder; the extra file is added beside it.
  if (!options_.extra_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.extra_ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  // Without this libcurl never calls on_progress, and the read limit would have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(curl);
  // A transfer may succeed with no head settled, when the last one looked interim or followed and
  // no body came. The result can be ignored because finish_head leaves its verdict in the flags
  // read below.
  if (rc == CURLE_OK && !ex.head_done && !ex.stopped) ex.finish_head();
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  if (ex.head_done) out.head = ex.current;
  // Comes before the check of rc, which may be CURLE_OK here if the line above found the announced
  // length too large.
  if (ex.too_large) {
    out.too_large = true;
    out.error = fmt::format("the response body for url ({}) is larger than {}", url,
                            size_limit_text(options_.limits.max_body));
    return out;
  }
  // A stop asked for by the caller carries no error text.
  if (ex.stopped) {
    out.stopped = true;
    return out;
  }
  if (rc == CURLE_OK) return out;
  // A stall comes first because libcurl's own message would only mention an aborting callback.
  std::string cause = ex.stalled ? fmt::format("operation timed out: no data for {} ms", ex.read_limit.count())
                      : errbuf[0]  ? std::string(errbuf)
                                   : std::string(curl_easy_strerror(rc));
  // The address asked for was https, so a refused scheme is a redirect's.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    cause = fmt::format("refused {}: only https is allowed", ex.current.header("Location").value_or("a redirect"));
  if (ex.head_done) out.error = describe_body_error(url, cause);
  else if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL)
    out.error = fmt::format("error following redirect for url ({}): {}", url, cause);
  else out.error = describe_send_error(url, cause);
  return out;
}

// A head without success stops the transfer, so the result has stopped set, the head filled and
// the body empty. A transfer that fails midway leaves the pieces received so far in body.
Transfer Client::get_all(const std::string& url, const std::vector<std::string>& headers, std::string& body) const {
  body.clear();
  return get(
      url, headers, [](const Head& h) { return h.success(); },
      [&body](std::string_view piece) {
        body.append(piece);
        return true;
      });
}

}  // namespace kx::net
