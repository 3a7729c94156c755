#pragma once
// Threads whose stack size matters.
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace kx::platform {

// Runs `body` on a new thread with the given name and stack size and waits for it to end. Fails,
// with the system's error text, only when the thread cannot be started.
Result<void> run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace kx::platform
