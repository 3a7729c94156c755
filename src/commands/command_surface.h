#pragma once
// The one door from the page to the native side: twenty command names, their arguments, and the
// reply or rejection text of each call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace kx::commands {

// Called exactly once per handled call, from whatever thread the command ended on.
using Reply = std::function<void(Result<json::Json>)>;

class CommandSurface {
 public:
  explicit CommandSurface(AppHandle app) : app_(std::move(app)) {}

  // Returns false when no command bears the name (the shell then rejects with
  // "Command NAME not found"). Otherwise the call runs as a task and `reply` gets its outcome;
  // get_file_size_label alone is answered before this returns.
  bool handle(std::string_view name, json::Json args, Reply reply) const;

  const AppHandle& app() const { return app_; }

 private:
  AppHandle app_;
};

// The shell's text for a name that no command bears.
std::string command_not_found(std::string_view name);


// Runs one command to its end on the calling thread (the task body; also used by tests).
// `fetch_number`: the place of a get_video_info call in dispatch order, or for cancel_fetch_info the
// last fetch dispatched before it (both taken when the call was dispatched; unset: when it begins).
Result<json::Json> run_command(const AppHandle& app, std::string_view name, const json::Json& args,
                               std::optional<std::uint64_t> fetch_number = std::nullopt);

}  // namespace kx::commands
