#pragma once
// Drives build/test-bin/kx-invoke: the real command surface over JSON lines, as the page would.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process.h"

namespace kx::test {

class InvokeSession {
 public:
  // Starts kx-invoke with XDG_DATA_HOME=<data_home> and the extra environment.
  explicit InvokeSession(const std::filesystem::path& data_home, bool setup = false,
                         std::vector<std::pair<std::string, std::string>> env = {});
  ~InvokeSession();

  // Sends a request; returns its id.
  int send(const std::string& cmd, const json::Json& args = json::Json::object());
  // Waits for the reply to `id`: {"id":..,"ok":..} or {"id":..,"err":..}.
  json::Json reply(int id, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // send + reply.
  json::Json call(const std::string& cmd, const json::Json& args = json::Json::object());
  // Waits for an event line whose name and payload satisfy `pred`.
  std::optional<json::Json> wait_event(const std::string& name, const std::function<bool(const json::Json&)>& pred,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // The process id of kx-invoke (-1 once it has ended), for measurements.
  int pid() const;
  // Every event line seen so far.
  std::vector<json::Json> events();
  // Waits for the process to exit on its own, input still open; its exit code, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Closes the input and waits for the process to exit; returns its exit code.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(120));

 private:
  void pump(std::chrono::milliseconds timeout);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::test
