#include "shell/bridge.h"

namespace kx::shell {

using json::Json;

Result<BridgeCall> parse_call(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Err("malformed bridge message");
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return Err("malformed bridge message: no command name");
  BridgeCall call{cmd->get<std::string>(), Json::object()};
  if (auto args = v.find("args"); args != v.end() && !args->is_null()) {
    if (!args->is_object()) return Err("malformed bridge message: args must be an object");
    call.args = std::move(*args);
  }
  return call;
}

std::string reply_text(const Result<Json>& r) {
  // Invalid UTF-8 in a reply (a path, tool output) becomes U+FFFD rather than failing the call.
  auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  return r ? dump(Json{{"ok", *r}}) : dump(Json{{"err", r.error()}});
}

std::string event_script(std::string_view name, const Json& payload) {
  auto dump = [](const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); };
  // ASCII-only JSON is a valid script literal (no raw U+2028/U+2029 or "</script>" issues).
  return "window.__kxEvent && window.__kxEvent(" + dump(Json(std::string(name))) + ", " + dump(payload) + ");";
}

}  // namespace kx::shell
