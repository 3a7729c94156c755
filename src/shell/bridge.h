#pragma once
// The page <-> native message format (docs/bridge.md): calls arrive as
// {"cmd": NAME, "args": {...}} text and are answered with {"ok": VALUE} or {"err": TEXT}.
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace kx::shell {

struct BridgeCall {
  std::string cmd;
  json::Json args;  // always an object
};

Result<BridgeCall> parse_call(std::string_view text);
std::string reply_text(const Result<json::Json>& r);
// The script that hands an event to the page's listeners.
std::string event_script(std::string_view name, const json::Json& payload);

inline bool is_plugin_command(std::string_view cmd) { return cmd.starts_with("plugin:"); }

}  // namespace kx::shell
