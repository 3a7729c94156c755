#pragma once
// The application's build-time configuration: identity, its one window, the page's policy and
// capability, and the page itself. Built once at start-up and only read afterwards.
#include <span>
#include <string>

#include "common/result.h"
#include "shell/assets.h"
#include "shell/capability.h"

namespace kx::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1024, height = 720;
  int min_width = 800, min_height = 560;
  bool centered = true;
  bool decorations = false;
  // Drops reach the page as its own drag-and-drop events.
  bool shell_takes_drops = false;
};

struct Version {
  int major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name;
  Version version;
  std::string identifier;
  WindowConfig window;
  std::string policy;  // the configured content security policy
  Capability capability;
  std::string dev_url;  // a development build may load the page from here
  Assets assets;
  std::span<const unsigned char> icon_rgba;  // 32 x 32, 4 bytes a pixel
};

inline constexpr int kIconSize = 32;

// The configured content security policy (script-src is added per document when it is served).
std::string content_security_policy();

Result<Version> parse_version(std::string_view text);

// A development server on this machine over plain HTTP (the only kind a debug build may load).
bool is_dev_server_url(std::string_view url);

Result<AppContext> build_app_context(Assets assets);

// The window icon built into this executable.
std::span<const unsigned char> window_icon_rgba();

}  // namespace kx::shell
