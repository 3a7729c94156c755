#include "shell/bridge.h"

#include <atomic>
#include <memory>

namespace kx::shell {

using json::Json;

Result<BridgeCall> parse_call(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->value.is_object()) return Err("malformed bridge message");
  // A key given twice has no one meaning (a permissive reader would take the last): such a call
  // is not the page's.
  if (!parsed->duplicates.empty())
    return Err("malformed bridge message: duplicate field `" + parsed->duplicates.front().key + "`");
  Json& v = parsed->value;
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

namespace {

struct OneAnswer {
  std::string cmd;
  std::function<void(std::string)> send;
  std::atomic<bool> answered{false};

  OneAnswer(std::string c, std::function<void(std::string)> s) : cmd(std::move(c)), send(std::move(s)) {}
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;
  ~OneAnswer() {
    if (!answered.exchange(true)) send(reply_text(Err(unanswered_text(cmd))));
  }
};

}  // namespace

std::string unanswered_text(std::string_view cmd) { return std::string(cmd) + ": the call ended without an answer"; }

commands::Reply answer_once(std::string cmd, std::function<void(std::string text)> send) {
  auto one = std::make_shared<OneAnswer>(std::move(cmd), std::move(send));
  return [one](Result<Json> r) {
    if (!one->answered.exchange(true)) one->send(reply_text(r));
  };
}

std::string event_script(std::string_view name, const Json& payload) {
  auto dump = [](const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); };
  // ASCII-only JSON is a valid script literal (no raw U+2028/U+2029 or "</script>" issues).
  return "window.__kxEvent && window.__kxEvent(" + dump(Json(std::string(name))) + ", " + dump(payload) + ");";
}

namespace {

bool is_download_step(const ProgressPacer::Event& e) {
  if (e.name != "download-progress" || !e.payload.is_object()) return false;
  auto status = e.payload.find("status");
  return status != e.payload.end() && status->is_string() && status->get_ref<const std::string&>() == "downloading";
}

Json job_of(const Json& payload) { return payload.value("job_id", Json()); }

}  // namespace

std::vector<ProgressPacer::Event> ProgressPacer::offer(Event e) {
  std::vector<Event> out;
  bool step = is_download_step(e);
  if (held_ && (!step || job_of(held_->payload) != job_of(e.payload))) {
    // An ending, a change of status or another job's step: the held step goes first, and the next
    // step shows at once.
    out.push_back(std::move(*held_));
    held_.reset();
    open_ = false;
  }
  if (!step) {
    open_ = false;
    out.push_back(std::move(e));
  } else if (!open_) {
    open_ = true;
    out.push_back(std::move(e));
  } else {
    held_ = std::move(e);
  }
  return out;
}

std::optional<ProgressPacer::Event> ProgressPacer::window_end() {
  std::optional<Event> e = std::move(held_);
  held_.reset();
  open_ = e.has_value();
  return e;
}

}  // namespace kx::shell
