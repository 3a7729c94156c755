#include "platform/process.h"

#include <algorithm>
#include <thread>

// The parts of a child's life that are the same on every system, built on read() and try_wait().
namespace kx::platform {

std::optional<Output> Child::wait_with_output(std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  Output out;
  auto remaining = [&]() -> milliseconds {
    if (!deadline) return milliseconds(250);
    auto left = duration_cast<milliseconds>(*deadline - steady_clock::now());
    return std::clamp(left, milliseconds(0), milliseconds(250));
  };
  while (!output_closed()) {
    if (deadline && steady_clock::now() >= *deadline) return std::nullopt;
    for (auto& c : read(remaining())) (c.stream == Stream::Stdout ? out.out : out.err) += c.data;
  }
  for (;;) {
    if (auto st = try_wait()) {
      out.status = *st;
      return out;
    }
    if (deadline && steady_clock::now() >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

Result<Output> run_captured(const Command& cmd) {
  auto child = Child::spawn(cmd);
  if (!child) return Err(child.error());
  auto out = (*child)->wait_with_output();
  return *out;
}

}  // namespace kx::platform
