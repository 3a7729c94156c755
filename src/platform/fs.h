#pragma once
// Small file helpers over the system primitives, with the error texts the user sees:
// "<system message> (os error N)". Written once for both systems.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace kx::fs {

namespace stdfs = std::filesystem;

// "<system message> (os error N)".
std::string os_error(const std::error_code& ec);
std::string os_error(int code);

// A path as UTF-8 text; anything that cannot be shown becomes U+FFFD.
std::string path_text(const stdfs::path& p);
// A path from UTF-8 text. No path holds a NUL, and the system would cut the text there: a text with
// one gives the empty path, which names nothing, so every look-up of it fails.
stdfs::path path_from(std::string_view utf8);

// Exists (links followed) and is a regular file; a folder never counts.
bool is_regular_file(const stdfs::path& p);

// Reads the whole file. On failure the text is the os error, and `ec` (when given) receives the code.
// Only a regular file is read: a FIFO or a device at the name is refused at once, never waited on.
Result<std::string> read_file(const stdfs::path& p, std::error_code* ec = nullptr);
// read_file for a store of this user's: a file that another user owns is refused too.
Result<std::string> read_own_file(const stdfs::path& p, std::error_code* ec = nullptr);
// The last `max` bytes of the file (all of it when it is shorter), and whether that is all of it.
struct Tail {
  std::string bytes;
  bool whole = false;
};
Result<Tail> read_file_tail(const stdfs::path& p, std::uint64_t max);
// Writes the bytes to a new file, readable by the user alone and flushed to the disk. Whatever stood
// at the name (an old file, a planted link) is replaced, never followed.
Result<void> write_file(const stdfs::path& p, std::string_view bytes);
// Creates an empty file, failing with the os error when anything stands at the name.
Result<void> create_new_file(const stdfs::path& p);
// A file name no other call gives, in this process or another: `prefix`, 64 random bits, a count of
// this process's calls (two calls at once may read the same random bits only by chance, never the
// same count), then `suffix`.
std::string unique_name(std::string_view prefix, std::string_view suffix);
// Replaces `to` with `from` in one step (the old `to` is never removed beforehand).
Result<void> replace_file(const stdfs::path& from, const stdfs::path& to);
// Creates the folder with every missing parent, each new one readable by the user alone; an
// existing folder is no error.
Result<void> create_dirs(const stdfs::path& p);
// create_dirs, and an existing folder of ours that others could read is closed to them.
Result<void> create_private_dir(const stdfs::path& p);
// Fails with "принадлежит другому пользователю" when another user owns the entry (links followed).
Result<void> check_owned(const stdfs::path& p);
// A regular file (links followed) that the system would start as a program for this user.
bool is_executable_file(const stdfs::path& p);
// The size the file system reports for the entry (links followed), a folder's included.
Result<std::uint64_t> entry_size(const stdfs::path& p);

// The system's "not there" codes; a helper's refusal never counts.
bool is_not_found(const std::error_code& ec);
// A helper turned the entry down for its kind or its owner.
bool is_refused(const std::error_code& ec);

}  // namespace kx::fs
