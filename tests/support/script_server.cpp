#include "support/script_server.h"

#include <filesystem>
#include <stdexcept>

namespace kx::test {

ScriptServer start_script_server(const std::string& script, const std::vector<std::string>& args) {
  platform::Command c;
  // Debian's interpreter starts faster than a version manager's shim.
  c.program = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  c.search_path = c.program.is_relative();
  c.args = {std::string(KX_TEST_SOURCE_DIR) + "/support/" + script};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.pipe_stdout = true;
  auto child = platform::Child::spawn(c);
  if (!child) throw std::runtime_error("cannot start " + script + ": " + child.error());
  ScriptServer server{std::move(*child), {}};
  // However long the interpreter takes to start on a busy machine: its first line, or its end.
  while (server.first_line.find('\n') == std::string::npos) {
    if (server.child->output_closed()) throw std::runtime_error(script + " did not start: " + server.first_line);
    for (auto& chunk : server.child->read(std::chrono::milliseconds(100))) server.first_line += chunk.data;
  }
  server.first_line.resize(server.first_line.find('\n'));
  return server;
}

}  // namespace kx::test
