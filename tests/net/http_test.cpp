/*
 * Exercises the HTTP client end to end against local servers, after checking two pure helpers for
 * status texts and Content-Length parsing. The fixture starts one TLS server and one plain server;
 * a test registers replies by path, then fetches them through a client that trusts the fixture's
 * CA file. A transfer result reports its outcome in separate fields: the final head, an error
 * text, a too-large flag and a stopped flag. The tests check these in combination, since a refusal
 * in one field must not show up as another.
 */
#include <gtest/gtest.h>

#include "net/http.h"
#include "support/release_server.h"
#include "support/test_app.h"

namespace kx::net {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(Http, StatusTexts) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(Http, ContentLength) {
  EXPECT_EQ(parse_content_length("123"), 123u);
  EXPECT_EQ(parse_content_length("+7"), 7u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  // The last entry is 2^64, one more than the maximum accepted above, so overflow must give
  // nullopt rather than wrap to 0.
  for (auto bad : {"", "+", "-1", "1 2", "0x10", "18446744073709551616"}) EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
}

// An HTTPS server trusted through the test's CA file, and a plain-HTTP one beside it.
struct HttpServers : ::testing::Test {
  test::TempDir dir;
  test::TempDir plain_dir;
  // Members initialize in declaration order: the certificate files need dir to exist, and server
  // needs both, so keep these lines in this order.
  test::TlsFiles tls = test::make_test_tls(dir.path());
  test::ReleaseServer server{dir.path(), tls};
  test::ReleaseServer plain{plain_dir.path()};
  Client client(std::uint64_t max_body = kMiB) {
    auto c = Client::build({"kx-test/1", {.max_body = max_body}, tls.ca_cert.string()});
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
};

TEST_F(HttpServers, RedirectsAndHeads) {
  server.set("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  server.set("/to-final", {.status = 301, .headers = {{"Location", "/final"}}});
  server.set("/final", {.body = "done", .headers = {{"X-Kind", "final"}}});
  std::string body;

  auto loop = client().get_all(server.url("/loop"), {}, body);
  ASSERT_TRUE(loop.error);
  // Only the start of the message is compared; it names the URL first requested.
  EXPECT_TRUE(loop.error->starts_with("error following redirect for url (" + server.url("/loop") + ")")) << *loop.error;

  // The head handed over is the final one, after the redirect.
  auto followed = client().get_all(server.url("/to-final"), {}, body);
  ASSERT_TRUE(followed.head);
  EXPECT_EQ(followed.head->status, 200);
  // The server sent X-Kind, so this lookup also proves that header names match regardless of case.
  EXPECT_EQ(followed.head->header("x-kind"), std::optional<std::string>("final"));
  EXPECT_EQ(body, "done");

  // A refused head reads no body and is no error.
  std::string seen;
  auto stopped = client().get(
      server.url("/final"), {}, [](const Head&) { return false; },
      [&](std::string_view p) {
        seen.append(p);
        return true;
      });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.error);
  EXPECT_TRUE(seen.empty());

  // Two builds that must fail: one has a limit but an empty first string, the other has the string
  // but leaves max_body unset.
  EXPECT_FALSE(Client::build({"", {.max_body = 1}, ""}));
  auto no_limit = Client::build({"kx-test/1", {}, ""});
  ASSERT_FALSE(no_limit);
  EXPECT_EQ(no_limit.error(), "builder error: no body size limit");
}

TEST_F(HttpServers, PlainHttpIsRefusedRedirectsIncluded) {
  plain.set("/final", {.body = "plain"});
  server.set("/to-plain", {.status = 302, .headers = {{"Location", plain.url("/final")}}});
  std::string body;
  for (const std::string& url :
       std::vector<std::string>{plain.url("/final"), "HTTP://127.0.0.1:1/x", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    auto refused = client().get_all(url, {}, body);
    EXPECT_FALSE(refused.head) << url;
    EXPECT_EQ(refused.error, "error sending request for url (" + url + "): only https is allowed");
  }
  auto redirected = client().get_all(server.url("/to-plain"), {}, body);
  EXPECT_FALSE(redirected.head);
  EXPECT_EQ(redirected.error, "error following redirect for url (" + server.url("/to-plain") + "): refused " +
                                  plain.url("/final") + ": only https is allowed");
  EXPECT_TRUE(body.empty());
  // No recorded request means the refusal came before anything reached the plain server, for the
  // direct URL and the redirect alike.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpServers, BodiesStopAtTheSizeLimit) {
  // No length is set here, unlike /announced, so the limit has to be enforced while the body
  // arrives.
  server.set("/endless", {.filler = 64 * kMiB});
  server.set("/announced", {.filler = 64 * kMiB, .length = 2048 * kMiB});
  server.set("/at-limit", {.filler = kMiB});
  server.set("/missing", {.status = 404, .filler = 64 * kMiB, .length = 64 * kMiB});
  for (auto path : {"/endless", "/announced"}) {
    SCOPED_TRACE(path);
    std::uint64_t handed = 0;
    bool head_seen = false;
    auto t = client().get(
        server.url(path), {},
        [&](const Head&) {
          head_seen = true;
          return true;
        },
        [&](std::string_view p) {
          handed += p.size();
          return true;
        });
    EXPECT_TRUE(t.too_large);
    EXPECT_EQ(t.error, "the response body for url (" + server.url(path) + ") is larger than 1 MiB");
    EXPECT_LE(handed, kMiB);
    // path is a const char*, so the string_view makes this compare text instead of pointers.
    if (std::string_view(path) == "/announced") {
      // Refused at its head: the caller saw nothing.
      EXPECT_FALSE(head_seen);
      EXPECT_EQ(handed, 0u);
    }
  }
  std::string body;
  auto whole = client().get_all(server.url("/at-limit"), {}, body);
  EXPECT_FALSE(whole.error) << *whole.error;
  EXPECT_FALSE(whole.too_large);
  // Exactly 1048576 bytes still pass: the limit is inclusive.
  EXPECT_EQ(body.size(), kMiB);
  // The limit is the body's; a failing status keeps its own answer.
  auto missing = client().get_all(server.url("/missing"), {}, body);
  ASSERT_TRUE(missing.head);
  EXPECT_EQ(missing.head->status, 404);
  EXPECT_FALSE(missing.too_large);
  EXPECT_EQ(size_limit_text(4 * kMiB), "4 MiB");
  EXPECT_EQ(size_limit_text(1000), "1000 bytes");
}

}  // namespace
}  // namespace kx::net
