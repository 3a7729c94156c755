/*
 * Pins down what the main window may ask for and the fixed settings the app is built with, mostly
 * as tables of inputs and expected verdicts. The capability tests query one object about commands
 * and then about links. The context tests build the settings record and check its fields, then try
 * the development address check and the version parser on accepted and refused text. Failure
 * messages in the loops carry the row's input, as the line number alone would not tell which row
 * failed.
 */
#include <gtest/gtest.h>

#include "shell/capability.h"
#include "shell/context.h"

namespace kx::shell {
namespace {

TEST(Capability, GrantsTheTitleBarAndQueriesToTheLocalMainWindowOnly) {
  const Capability c = main_capability();
  struct Case {
    std::string window;
    bool local;
    std::string command;
    bool allowed;
  };
  // A grant needs the right window label, a local page and a listed command together; the refused
  // rows mostly break one of these. The rows "mai" and "minimize2" show that names must match
  // whole, not by prefix. Close relatives are judged apart: toggle_maximize is granted but
  // maximize is not, and the clipboard may be read but not written.
  const Case cases[] = {
      {"main", true, "plugin:window|minimize", true},
      {"main", true, "plugin:window|toggle_maximize", true},
      {"main", true, "plugin:window|close", true},
      {"main", true, "plugin:window|start_dragging", true},
      {"main", true, "plugin:window|is_maximized", true},
      {"main", true, "plugin:dialog|open", true},
      {"main", true, "plugin:dialog|ask", true},
      {"main", true, "plugin:notification|notify", true},
      {"main", true, "plugin:opener|open_url", true},
      {"main", true, "plugin:log|log", true},
      {"main", true, "plugin:clipboard|read_text", true},
      {"main", true, "plugin:clipboard|write_text", false},
      {"main", false, "plugin:clipboard|read_text", false},
      {"main", true, "plugin:window|set_size", false},
      {"main", true, "plugin:window|set_position", false},
      {"main", true, "plugin:window|maximize", false},
      {"main", true, "plugin:window|hide", false},
      {"main", true, "plugin:window|set_title", false},
      {"main", true, "plugin:window|create", false},
      {"main", true, "plugin:opener|open_path", false},
      {"main", true, "plugin:shell|spawn", false},
      {"main", true, "plugin:fs|read_file", false},
      {"main", true, "plugin:automation|emit", false},
      {"main", false, "plugin:window|minimize", false},
      {"other", true, "plugin:window|minimize", false},
      {"mai", true, "plugin:window|minimize", false},
      {"main", true, "plugin:window|minimize2", false},
  };
  for (const auto& k : cases) {
    auto r = c.check(k.window, k.local, k.command);
    EXPECT_EQ(r.ok(), k.allowed) << k.window << " " << k.local << " " << k.command;
    // The refusal text is the same for a wrong window, a remote page and an unlisted command, so
    // it does not tell the caller which condition failed.
    if (!r) {
      EXPECT_EQ(r.error(), k.command + " not allowed by the window's capability");
    }
  }
}

TEST(Capability, OpenerScopeAdmitsTheFourSchemesOnly) {
  const Capability c = main_capability();
  // The scheme is matched without regard to case. Web addresses need the full "://", so
  // "http:example.org" and "https:/x" are refused, while mailto and tel need just the colon.
  const std::pair<std::string, bool> cases[] = {
      {"https://example.org/a?b", true}, {"http://example.org", true}, {"HTTPS://example.org", true},
      {"mailto:someone@example.org", true}, {"tel:+70000000000", true},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ftp://example.org", false},
      {"http:example.org", false}, {"https:/x", false}, {"", false}, {"smb://host/share", false},
      {"korvex://localhost/", false}, {"data:text/html,x", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(c.url_allowed(url), allowed) << url;
}

TEST(AppContext, HoldsTheWindowRecordAndPolicy) {
  // Static storage keeps the table alive longer than the context built over it.
  static const AssetTable empty{};
  auto ctx = build_app_context(Assets(empty));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->product_name, "Лумок - качает видео");
  EXPECT_EQ(ctx->identifier, "com.korvex.app");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.title, ctx->product_name);
  EXPECT_EQ(std::tie(ctx->window.width, ctx->window.height, ctx->window.min_width, ctx->window.min_height),
            std::make_tuple(1024, 720, 800, 560));
  EXPECT_TRUE(ctx->window.centered);
  EXPECT_FALSE(ctx->window.decorations);
  EXPECT_FALSE(ctx->window.shell_takes_drops);
  // Folds the version into one number: 0.1.0 gives 0 * 10000 + 1 * 100 + 0 = 100. The folding is
  // unambiguous only while minor and patch stay below 100.
  EXPECT_EQ(ctx->version.major * 10000 + ctx->version.minor * 100 + ctx->version.patch, 100);
  EXPECT_EQ(ctx->dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(ctx->icon_rgba.size(), 32u * 32u * 4u);

  // Five directives in their order, joined by "; ", none of script-src or connect-src.
  std::vector<std::string> names;
  std::string policy = ctx->policy;
  // For "a x; b y" the first pass finds the separator at 3, records "a" and moves to 5. The second
  // finds none, so end is npos, substr takes the rest, and start jumps to the size to end the
  // loop.
  for (std::size_t start = 0; start < policy.size();) {
    auto end = policy.find("; ", start);
    auto directive = policy.substr(start, end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    start = end == std::string::npos ? policy.size() : end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src", "font-src"}));
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' https://"), std::string::npos);
  EXPECT_NE(policy.find("img-src 'self' asset: https://asset.localhost https://*."), std::string::npos);
  EXPECT_NE(policy.find(" data: blob:; media-src 'self' asset: https://asset.localhost blob: data:;"),
            std::string::npos);
  // The loop above would not notice a closing semicolon, since it would stay inside the last
  // directive's value, so it is checked here.
  EXPECT_NE(policy.back(), ';');
}

TEST(AppContext, DevelopmentServerIsLocalPlainHttp) {
  // The port is free, but the host must match whole: "127.0.0.1.evil.example" begins with the
  // loopback address and is still refused.
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:1420/", true}, {"http://localhost:5173/", true}, {"https://127.0.0.1:1420/", false},
      {"http://127.0.0.1.evil.example/", false}, {"http://example.org:1420/", false}, {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_dev_server_url(url), ok) << url;
}

TEST(AppContext, VersionParsing) {
  // Exactly three numeric parts are required; an empty part, as in "1..3", or a trailing "-" fails
  // the whole text.
  const std::pair<std::string, bool> cases[] = {
      {"0.1.0", true}, {"10.20.30", true}, {"1.2", false}, {"1.2.3.4", false}, {"a.b.c", false},
      {"1..3", false}, {"", false}, {"1.2.3-", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_version(text).ok(), ok) << text;
  auto v = parse_version("10.20.30");
  // Stops the test here on failure, because the next line dereferences v.
  ASSERT_TRUE(v);
  EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::make_tuple(10, 20, 30));
}

}  // namespace
}  // namespace kx::shell
