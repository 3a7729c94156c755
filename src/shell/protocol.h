#pragma once
// How the application protocol answers a request from the embedded table.
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace kx::shell {

struct AssetResponse {
  std::string key;           // the table entry that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // only on HTML answers
};

// The table key for a request path: trailing "/" dropped, percent-decoded, "" -> "/index.html".
std::string request_key(std::string_view path);

// The key, then key + ".html", key + "/index.html", then "/index.html". None when even the
// document cannot be unpacked.
std::optional<AssetResponse> serve_asset(const Assets& assets, std::string_view policy, std::string_view path);

// Content type from the file name, and from the bytes when the name says nothing.
std::string content_type_for(std::string_view key, std::string_view body);

// The configured policy with a script-src of 'self' and the document's hashes added.
std::string html_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace kx::shell
