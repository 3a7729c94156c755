/*
 * Answers page requests from the embedded table. serve_asset drives the work: request_key turns
 * the path into a table key, a short list of fallbacks is tried in order, content_type_for labels
 * the body that was found, and HTML answers also carry a policy that html_policy builds from that
 * document's script hashes. The functions keep no state between requests.
 */
#include "shell/protocol.h"

#include <array>
#include <utility>

#include "app/logger.h"

namespace kx::shell {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' is an escape only with two hex digits after it: "%2F" gives 2 * 16 + 15 = 47, a '/'. A
    // cut-off or malformed one such as "%4" or "%zz" is copied as it stands, so decoding cannot
    // fail.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string request_key(std::string_view path) {
  // One trailing slash goes before decoding and the leading ones after it, so an encoded leading
  // slash is stripped too. "/docs/" becomes "/docs"; "/" ends up empty and turns into
  // "/index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = percent_decode(path);
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  return "/" + p;
}

std::string content_type_for(std::string_view key, std::string_view body) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},          {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".webp", "image/webp"},         {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},        {".woff", "font/woff"},          {".ttf", "font/ttf"},
      {".txt", "text/plain"},          {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes)
    if (ends_with(key, ext)) return std::string(type);
  // Unknown names: look at the bytes.
  if (body.starts_with("\x89PNG")) return "image/png";
  if (body.starts_with("<!doctype html") || body.starts_with("<!DOCTYPE html") || body.starts_with("<html"))
    return "text/html";
  if (body.starts_with("<svg") || body.starts_with("<?xml")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string html_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
  std::string script_src = "script-src 'self'";
  for (const auto& h : script_hashes) script_src += " " + h;
  std::string out(policy);
  // An empty policy yields the script-src part alone, with no separator in front.
  if (!out.empty()) out += "; ";
  return out + script_src;
}

std::optional<AssetResponse> serve_asset(const Assets& assets, std::string_view policy, std::string_view path) {
  const std::string key = request_key(path);
  // "/about" tries "/about", "/about.html", "/about/index.html" and then the page document, so a
  // path without an entry still gets a page.
  const std::array<std::string, 4> tries{key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < tries.size(); ++i) {
    auto body = assets.get(tries[i]);
    if (!body) continue;
    if (i > 0) log::debug("korvex_shell", "asset {} not found; serving {}", key, tries[i]);
    // Items in braces are evaluated left to right, so the type is read from the body before the
    // body is moved away.
    AssetResponse r{tries[i], content_type_for(tries[i], *body), std::move(*body), std::nullopt};
    if (ends_with(r.key, ".html")) {
      r.content_type += "; charset=utf-8";
      r.csp = html_policy(policy, assets.policy_hashes(r.key));
    }
    return r;
  }
  log::error("korvex_shell", "asset {} not found and the page document cannot be served", key);
  return std::nullopt;
}

}  // namespace kx::shell
