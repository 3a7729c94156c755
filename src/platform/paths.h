#pragma once
// Where things live on this system.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kx::platform {

// The user's local application-data folder (FOLDERID_LocalAppData; $XDG_DATA_HOME or ~/.local/share).
Result<std::filesystem::path> local_data_dir();
// The folder of the running executable, when the system can tell.
std::optional<std::filesystem::path> executable_dir();
// A tool's file name on this system: "yt-dlp" -> "yt-dlp.exe" on Windows, unchanged elsewhere.
std::string tool_file_name(const std::string& stem);
// The separator yt-dlp output templates are joined with.
inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

}  // namespace kx::platform
