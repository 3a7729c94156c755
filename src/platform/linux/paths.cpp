/*
 * Derives the data folder from the environment and the program's own folder from /proc, creating
 * neither.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>

namespace kx::platform {

Result<std::filesystem::path> local_data_dir() {
  // XDG base directories: an absolute $XDG_DATA_HOME, else ~/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  // An empty or relative $HOME is refused too, so a returned path is always absolute.
  if (!home || home[0] != '/') return Err("could not determine the home folder ($HOME is not set)");
  return std::filesystem::path(home) / ".local" / "share";
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  // The kernel's link names the running binary, whatever argv[0] or the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string tool_file_name(const std::string& stem) { return stem; }

}  // namespace kx::platform
