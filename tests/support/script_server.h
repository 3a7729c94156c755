#pragma once
// Local servers written in Python (tests/support/*.py), started by the tests themselves.
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kx::test {

// Starts one of the Python servers in tests/support with `args` and waits (up to 20 s) for the
// first line it prints, which tells where it listens. The server dies with the returned handle.
struct ScriptServer {
  std::unique_ptr<platform::Child> child;
  std::string first_line;
};
ScriptServer start_script_server(const std::string& script, const std::vector<std::string>& args);

}  // namespace kx::test
