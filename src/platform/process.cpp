#include "platform/process.h"

#include <algorithm>
#include <thread>

#include "platform/bound_children.h"

// The parts of a child's life that are the same on every system, built on read() and try_wait().
namespace kx::platform {

std::optional<Output> Child::wait_with_output(std::optional<std::chrono::steady_clock::time_point> deadline,
                                              std::size_t limit) {
  using namespace std::chrono;
  Output out;
  auto remaining = [&]() -> milliseconds {
    if (!deadline) return milliseconds(250);
    auto left = duration_cast<milliseconds>(*deadline - steady_clock::now());
    return std::clamp(left, milliseconds(0), milliseconds(250));
  };
  while (!output_closed()) {
    if (deadline && steady_clock::now() >= *deadline) return std::nullopt;
    for (auto& c : read(remaining())) {
      auto& text = c.stream == Stream::Stdout ? out.out : out.err;
      if (c.data.size() > limit - text.size()) {
        out.over_limit = true;
        return out;
      }
      text += c.data;
    }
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

namespace bound {

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace bound

bool end_all_children(std::chrono::milliseconds limit) {
  std::vector<std::uint32_t> roots;
  {
    auto& reg = bound::registry();
    std::lock_guard lock(reg.mutex);
    reg.closing = true;
    roots.assign(reg.live.begin(), reg.live.end());
  }
  std::vector<std::uint32_t> ended;
  for (auto root : roots)
    if (process_alive(root)) {
      auto tree = bound::end_tree_for_quit(root);
      ended.insert(ended.end(), tree.begin(), tree.end());
    }
  // Gone once each has exited (a zombie waiting for its reaper counts as gone).
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(ended, [](std::uint32_t p) { return !process_alive(p); });
    if (ended.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<Output> run_captured(const Command& cmd, std::size_t limit) {
  auto child = Child::spawn(cmd);
  if (!child) return Err(child.error());
  return *(*child)->wait_with_output(std::nullopt, limit);  // a child over the limit ends with its handle
}

}  // namespace kx::platform
