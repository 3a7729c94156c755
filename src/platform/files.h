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
// Why a file helper turned down a file that the system would have opened. Their codes belong to
// `refusal_category()`, whose messages are the texts the user sees.
enum class Refusal { not_regular = 1, not_owned };
const std::error_category& refusal_category();
std::error_code make_error_code(Refusal r);
// A file of this user's own for appending (the log), never inherited by child processes: a new one
// is readable by the user alone; a link at the name is never followed, and anything but a regular
// file of this user is refused.
std::FILE* open_own_append(const std::filesystem::path& p, std::error_code& ec);
// Reads never wait on what stands at the name (a FIFO, a device): anything but a regular file is
// refused (a folder with the system's own code).
bool read_whole_file(const std::filesystem::path& p, std::string& out, std::error_code& ec);
// read_whole_file, and a file that another user owns is refused too.
bool read_own_file(const std::filesystem::path& p, std::string& out, std::error_code& ec);
// False, with `ec` set, when the entry (links followed) cannot be looked at or belongs to another
// user.
bool owned_by_user(const std::filesystem::path& p, std::error_code& ec);
// Whether the system would start the regular file at `p` as a program for this user.
bool is_executable_file(const std::filesystem::path& p);
// A new file for writing, readable by the user alone and never inherited by child processes, as a
// stdio stream: whatever stands at the name (a stale file, a planted link) is removed first and never
// followed or written through.
std::FILE* create_new_stdio(const std::filesystem::path& p, std::error_code& ec);
// Creates an empty file, failing when anything stands at the name; the file is closed again.
bool create_new_file(const std::filesystem::path& p, std::error_code& ec);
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

template <>
struct std::is_error_code_enum<kx::platform::Refusal> : std::true_type {};
