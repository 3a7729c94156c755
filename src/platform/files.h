#pragma once
// File primitives that differ between systems (error messages, durable writes).
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kx::platform {

// The system's message for an error code (strerror / FormatMessageW).
std::string system_message(int code);
// Codes that mean "file or folder not there" (ENOENT, ENOTDIR / ERROR_FILE_NOT_FOUND, ...).
bool is_not_found_code(int code);
bool read_whole_file(const std::filesystem::path& p, std::string& out, std::error_code& ec);
// Creates or truncates, writes everything and flushes it to the disk before returning.
bool write_whole_file(const std::filesystem::path& p, std::string_view bytes, std::error_code& ec);

}  // namespace kx::platform
