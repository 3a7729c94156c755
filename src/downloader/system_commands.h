#pragma once
// The small commands outside the download road: tool check, yt-dlp version, log tail, openers.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "common/result.h"

namespace kx::downloader {

nlohmann::ordered_json check_dependencies(const AppHandle& app);
Result<std::string> yt_dlp_version(const AppHandle& app);
Result<std::vector<std::string>> tail_log(const AppHandle& app, std::uint64_t max_lines);
Result<std::string> open_logs_folder(const AppHandle& app);
Result<void> open_file(const AppHandle& app, const std::string& path);
Result<void> open_in_explorer(const AppHandle& app, const std::string& path);

// Lines of a text: "\n" ends a line, a "\r" just before it goes with it, a non-empty tail counts.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace kx::downloader
