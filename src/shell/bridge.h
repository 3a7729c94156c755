#pragma once
// The page <-> native message format (docs/bridge.md): calls arrive as
// {"cmd": NAME, "args": {...}} text and are answered with {"ok": VALUE} or {"err": TEXT}.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_surface.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::shell {

struct BridgeCall {
  std::string cmd;
  json::Json args;  // always an object
};

Result<BridgeCall> parse_call(std::string_view text);
std::string reply_text(const Result<json::Json>& r);

// A page call is answered exactly once, so the page's promise always settles. The handler gets a
// Reply that may be copied to any thread: the first answer's text goes to `send`, a later one is
// dropped, and when the last copy goes without an answer (the handler threw, a task never ran)
// `send` gets an error naming the call. `send` runs once, on the thread that answered or dropped.
commands::Reply answer_once(std::string cmd, std::function<void(std::string text)> send);
std::string unanswered_text(std::string_view cmd);

// The script that hands an event to the page's listeners.
std::string event_script(std::string_view name, const json::Json& payload);

// yt-dlp reports about ten steps a second, and every step shown costs the web view a style, layout
// and paint pass in both processes. The page shows one step a second, paced here only, so the web
// process is not woken for the steps nobody would see. A "downloading" step that comes within the
// window of the last one sent is held, a later step of the same job replacing it, and sent when the
// window ends. Every other event sends the held step first and then goes at once, so nothing final is
// late or out of order.
class ProgressPacer {
 public:
  static constexpr unsigned kWindowMs = 1000;

  struct Event {
    std::string name;
    json::Json payload;
  };

  // The events to send now, in order.
  std::vector<Event> offer(Event e);
  // Called when a window ends: the held step, which opens the next window, or nothing, which closes it.
  std::optional<Event> window_end();
  bool window_open() const { return open_; }

 private:
  std::optional<Event> held_;
  bool open_ = false;
};

inline bool is_plugin_command(std::string_view cmd) { return cmd.starts_with("plugin:"); }

}  // namespace kx::shell
