#pragma once
// How every tool is run: hidden, with UTF-8 Python streams, killed when its handle is dropped; and
// how a tool is ended together with everything it started.
#include <cstdint>
#include <filesystem>

#include "platform/process.h"

namespace kx::downloader {

// A command for the executable: no console window, PYTHONIOENCODING=utf-8 and PYTHONUTF8=1,
// killed on drop. Callers add arguments and pipes.
platform::Command hidden_command(const std::filesystem::path& program);

// Ends the process and all its descendants, waits for that to finish, and logs the outcome.
void kill_process_tree(uint32_t pid);

}  // namespace kx::downloader
