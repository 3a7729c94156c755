#include "platform/open.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/process.h"

namespace kx::platform {

// xdg-open returns only after handing over and reports nothing useful about a missing file, so the
// path is checked here as the Windows shell would.
Result<void> open_with_default_app(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return Err(fs::os_error(path.empty() ? ENOENT : errno));
  return start_detached("xdg-open", {path});
}

// The path's own bytes: a name that is not UTF-8 reaches the file manager unchanged.
Result<void> start_file_manager(const std::filesystem::path& path) {
  return start_detached("xdg-open", {path.native()});
}

Result<void> open_url(const std::string& url) { return start_detached("xdg-open", {url}); }

}  // namespace kx::platform
