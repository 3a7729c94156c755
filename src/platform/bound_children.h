#pragma once
// The children bound to the application (started with kill_on_drop and not yet reaped), kept by the
// process code of each system, so that quitting can end them all. Inside the platform layer only.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace kx::platform::bound {

struct Registry {
  std::mutex mutex;  // held across a bound child's start and across its reaping
  std::set<std::uint32_t> live;
  bool closing = false;  // from end_all_children on: no bound child starts
};

// Never destroyed: usable until the process ends.
Registry& registry();

// Ends the live child `root` with everything it started; the processes to wait for. Per system.
std::vector<std::uint32_t> end_tree_for_quit(std::uint32_t root);

}  // namespace kx::platform::bound
