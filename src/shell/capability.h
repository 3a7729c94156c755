#pragma once
// Which shell and plugin commands the page of a window may call. The program's own commands are
// not listed here: every local page may call them.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kx::shell {

struct Capability {
  std::string window = "main";  // exact label, no wildcard
  bool local_only = true;       // only the application's own page gets the grants
  std::vector<std::string> commands;     // "plugin:window|minimize", ...
  std::vector<std::string> opener_urls;  // URL scope of the opener: "https://*", ...

  // Passes when the command is granted to this window and the page is local.
  Result<void> check(std::string_view window_label, bool local_page, std::string_view command) const;
  // The opener's scope: a pattern ending in "*" matches by prefix, scheme case-insensitively.
  bool url_allowed(std::string_view url) const;
};

// The rejection text of a plugin command that is not granted.
std::string not_allowed(std::string_view command);

// The window "main"'s capability as the program ships it.
Capability main_capability();

}  // namespace kx::shell
