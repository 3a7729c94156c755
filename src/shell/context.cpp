/*
 * Assembles the application's start-up configuration from fixed values. build_app_context checks
 * the version text and the development URL first and returns an error if either is malformed, so a
 * context exists only when both passed. The window starts from WindowConfig's defaults and gets
 * just its title here.
 */
#include "shell/context.h"

#include <charconv>

#include "app/identity.h"

namespace kx::shell {
namespace {

constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";

}  // namespace

bool is_dev_server_url(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:");
}

// Kinds of source without a directive of their own, such as connect-src, fall back to default-src
// 'self'.
std::string content_security_policy() {
  const std::string asset = "asset: https://asset.localhost";
  const std::string thumbs =
      "https://*.ytimg.com https://*.ggpht.com https://*.googleusercontent.com https://i.ytimg.com "
      "https://*.vimeocdn.com https://*.rutube.ru https://*.rutubelist.ru https://*.userapi.com "
      "https://*.vkuserphoto.ru";
  return "default-src 'self'; img-src 'self' " + asset + " " + thumbs + " data: blob:; media-src 'self' " + asset +
         " blob: data:; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; font-src 'self' "
         "https://fonts.gstatic.com";
}

Result<Version> parse_version(std::string_view text) {
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // The first two numbers need a dot after them and the third must end the text: "1.2" stops at
    // the 2, "1.2.3-beta" after the 3.
    if (ec != std::errc() || next == p || (i < 2 && (next == end || *next != '.'))) break;
    if (i == 2) {
      if (next != end) break;
      return v;
    }
    p = next + 1;
  }
  return Err("invalid version `" + std::string(text) + "`");
}

Result<AppContext> build_app_context(Assets assets) {
  auto version = parse_version(identity::kVersion);
  if (!version) return Err(version.error());
  if (!is_dev_server_url(kDevUrl)) return Err("invalid development URL");
  // Initialised by position, so the values must keep the order of AppContext's fields.
  AppContext ctx{
      std::string(identity::kProductName),
      *version,
      std::string(identity::kIdentifier),
      WindowConfig{},
      content_security_policy(),
      main_capability(),
      std::string(kDevUrl),
      assets,
      window_icon_rgba(),
  };
  ctx.window.title = ctx.product_name;
  return ctx;
}

}  // namespace kx::shell
