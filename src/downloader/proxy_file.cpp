#include "downloader/proxy_file.h"

#include <fmt/format.h>

#include <algorithm>

namespace kx::downloader {

std::string proxy_options_text(std::string_view proxy) {
  std::string out = "\xEF\xBB\xBF--proxy='";
  for (char c : proxy) {
    // Nothing is special inside single quotes but the quote itself: it ends them, an escaped one
    // stands for itself, and new ones begin.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'\n";
  return out;
}

namespace {

// The user name and password of a proxy address, as they stand in it; none without an "@" or a
// ":" in the part before it.
struct Credentials {
  std::string_view user, password;
};

std::optional<Credentials> credentials(std::string_view proxy) {
  auto at = proxy.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto userinfo = proxy.substr(0, at);
  // A scheme counts only when slashes follow its ":"; "user:password@host" has none.
  auto colon = userinfo.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < userinfo.size() && userinfo[colon + 1] == '/') {
    auto scheme = userinfo.substr(0, colon);
    bool letters = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    if (letters) {
      userinfo.remove_prefix(colon + 1);
      while (!userinfo.empty() && userinfo.front() == '/') userinfo.remove_prefix(1);
    }
  }
  colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Credentials{userinfo.substr(0, colon), userinfo.substr(colon + 1)};
}

}  // namespace

std::string proxy_password(std::string_view proxy) {
  auto c = credentials(proxy);
  return c ? std::string(c->password) : std::string();
}

std::string mask_proxy_password(std::string_view text, std::string_view proxy) {
  auto c = credentials(proxy);
  std::string out(text);
  if (!c || c->password.empty()) return out;
  const std::string user(c->user);
  const std::string password(c->password);
  for (auto& [name, secret] : {std::pair{user, password}, std::pair{python_quoted(user), python_quoted(password)}}) {
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 1)) {
      if (at == 0 || out[at - 1] != ':') continue;
      bool before_at = out.compare(at + secret.size(), 1, "@") == 0;
      bool after_user = !name.empty() && at >= name.size() + 1 && out.compare(at - 1 - name.size(), name.size(), name) == 0;
      if (!before_at && !after_user) continue;
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

std::string python_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::unique_ptr<log::Secret> mask_in_log(const std::optional<std::string>& proxy) {
  if (!proxy || proxy_password(*proxy).empty()) return nullptr;
  return std::make_unique<log::Secret>([proxy = *proxy](std::string_view message) { return mask_proxy_password(message, proxy); });
}

}  // namespace kx::downloader
