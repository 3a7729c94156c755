#pragma once
// File primitives that differ between systems (error messages, durable writes).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kx::platform {

// The system's message for an error code (strerror / FormatMessageW).
std::string system_message(int code);
// Codes that mean "file or folder not there" (ENOENT, ENOTDIR / ERROR_FILE_NOT_FOUND, ...).
bool is_not_found_code(int code);
// A path as UTF-8 text (anything that cannot be shown, such as an unpaired UTF-16 surrogate,
// becomes U+FFFD) and a path from UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(std::string_view utf8);
// std::fopen for a path in the system's own encoding, never inherited by child processes; on
// failure `ec` holds the system's code.
std::FILE* open_stdio(const std::filesystem::path& p, const char* mode, std::error_code& ec);
bool read_whole_file(const std::filesystem::path& p, std::string& out, std::error_code& ec);
// A new file for writing, readable by the user alone and never inherited by child processes, as a
// stdio stream: whatever stands at the name (a stale file, a planted link) is removed first and never
// followed or written through.
std::FILE* create_new_stdio(const std::filesystem::path& p, std::error_code& ec);
// Reads from `max` bytes before the end of the file (from its start when it is shorter) to its end;
// `whole` tells whether the read began at the start.
bool read_file_tail(const std::filesystem::path& p, std::uint64_t max, std::string& out, bool& whole,
                    std::error_code& ec);
// Writes a new file readable by the user alone: whatever stands at the name (a stale file, a
// planted link) is removed first and never followed or written through. Everything is flushed to
// the disk before returning.
bool write_whole_file(const std::filesystem::path& p, std::string_view bytes, std::error_code& ec);
// Creates one folder, readable by the user alone.
bool make_private_dir(const std::filesystem::path& p, std::error_code& ec);
// Takes away every other user's access to an existing folder of ours (a folder made by an
// earlier version with the default mode).
bool restrict_to_owner(const std::filesystem::path& p, std::error_code& ec);
// Renames a file or folder to a name that nothing holds: when something stands at `to`, nothing
// changes and `taken` is set (with `ec` left clear).
bool rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to, bool& taken,
                         std::error_code& ec);
// The size the file system reports for the entry at `p`, links followed, whatever its kind.
bool entry_size(const std::filesystem::path& p, std::uint64_t& size, std::error_code& ec);

}  // namespace kx::platform
