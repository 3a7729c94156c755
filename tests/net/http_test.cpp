#include <gtest/gtest.h>

#include "net/http.h"
#include "support/release_server.h"
#include "support/test_app.h"

namespace kx::net {
namespace {

TEST(Http, StatusTexts) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(Http, RedirectsSchemesAndHeads) {
  test::TempDir dir;
  test::ReleaseServer server(dir.path());
  server.set("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  server.set("/to-final", {.status = 301, .headers = {{"Location", "/final"}}});
  server.set("/final", {.body = "done", .headers = {{"X-Kind", "final"}}});
  auto client = Client::build({"kx-test/1", {}, "", false});
  ASSERT_TRUE(client);
  std::string body;

  auto loop = client->get_all(server.url("/loop"), {}, body);
  ASSERT_TRUE(loop.error);
  EXPECT_TRUE(loop.error->starts_with("error following redirect for url (" + server.url("/loop") + ")")) << *loop.error;

  // The head handed over is the final one, after the redirect.
  auto followed = client->get_all(server.url("/to-final"), {}, body);
  ASSERT_TRUE(followed.head);
  EXPECT_EQ(followed.head->status, 200);
  EXPECT_EQ(followed.head->header("x-kind"), std::optional<std::string>("final"));
  EXPECT_EQ(body, "done");

  // A refused head reads no body and is no error.
  std::string seen;
  auto stopped = client->get(
      server.url("/final"), {}, [](const Head&) { return false; },
      [&](std::string_view p) {
        seen.append(p);
        return true;
      });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.error);
  EXPECT_TRUE(seen.empty());

  // An HTTPS-only client refuses plain HTTP, redirects included.
  auto https_only = Client::build({"kx-test/1", {}, "", true});
  auto refused = https_only->get_all(server.url("/final"), {}, body);
  EXPECT_FALSE(refused.head);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->starts_with("error sending request for url (" + server.url("/final") + "): ")) << *refused.error;

  EXPECT_FALSE(Client::build({"", {}, "", false}));
}

}  // namespace
}  // namespace kx::net
