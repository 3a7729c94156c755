#pragma once
// Handing paths and links to the desktop: default application, file manager, browser.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace kx::platform {

// Opens a file with its default application (a folder in the file manager). Fails when the
// system cannot open it; the error text is the system's.
Result<void> open_with_default_app(const std::string& path);
// Starts the file manager plainly with the path as its one argument, without waiting
// (explorer on Windows, xdg-open elsewhere).
Result<void> start_file_manager(const std::filesystem::path& path);
// Opens a URL in the user's browser or mail/telephone handler.
Result<void> open_url(const std::string& url);

}  // namespace kx::platform
