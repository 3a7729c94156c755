#include "shell/capability.h"

#include <algorithm>
#include <cctype>

namespace kx::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool matches(std::string_view pattern, std::string_view url) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    if (url.size() < pattern.size()) return false;
    auto colon = pattern.find(':');
    // Schemes are case-insensitive; the rest of the pattern is compared as written.
    return lower(url.substr(0, colon)) == lower(pattern.substr(0, colon)) &&
           url.substr(colon, pattern.size() - colon) == pattern.substr(colon);
  }
  return pattern == url;
}

}  // namespace

std::string not_allowed(std::string_view command) {
  return std::string(command) + " not allowed by the window's capability";
}

Result<void> Capability::check(std::string_view window_label, bool local_page, std::string_view command) const {
  if (window_label != window || (local_only && !local_page) ||
      std::find(commands.begin(), commands.end(), command) == commands.end())
    return Err(not_allowed(command));
  return {};
}

bool Capability::url_allowed(std::string_view url) const {
  return std::any_of(opener_urls.begin(), opener_urls.end(), [&](const auto& p) { return matches(p, url); });
}

Capability main_capability() {
  Capability c;
  c.commands = {
      // core: application identity
      "plugin:app|name", "plugin:app|version", "plugin:app|identifier",
      // core: the read-only window queries and the toggle a double press on the drag region uses
      "plugin:window|is_maximized", "plugin:window|is_minimized", "plugin:window|is_focused",
      "plugin:window|is_visible", "plugin:window|is_decorated", "plugin:window|is_resizable",
      "plugin:window|title", "plugin:window|inner_size", "plugin:window|scale_factor",
      "plugin:window|toggle_maximize",
      // what the page's own title bar needs
      "plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
      // dialog
      "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
      "plugin:dialog|confirm",
      // log
      "plugin:log|log",
      // notification
      "plugin:notification|is_permission_granted", "plugin:notification|request_permission",
      "plugin:notification|notify",
      // opener
      "plugin:opener|open_url",
      // clipboard: «Вставить» and the clipboard hint
      "plugin:clipboard|read_text",
  };
  c.opener_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
  return c;
}

}  // namespace kx::shell
