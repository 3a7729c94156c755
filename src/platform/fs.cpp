/*
 * Turns the platform primitives, which report through a bool and an `ec`, into calls returning a
 * Result whose error is the text for the user. A failing primitive's code goes through os_error,
 * which tells a helper's refusal from a system error by its category. The only state kept between
 * calls is the counter in unique_name. create_private_dir builds on create_dirs, which makes
 * missing parents one by one through make_private_dir, so that each new folder gets private
 * rights.
 */
#include "platform/fs.h"

#include <fmt/format.h>

#include <atomic>
#include <random>
#include <vector>

#include "platform/files.h"

namespace kx::fs {

std::string os_error(const std::error_code& ec) {
  // The helpers' own refusals are no system error: their text stands alone.
  if (is_refused(ec)) return ec.message();
  return platform::system_message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
}
std::string os_error(int code) { return os_error(std::error_code(code, std::system_category())); }

std::string path_text(const stdfs::path& p) { return platform::path_to_utf8(p); }

stdfs::path path_from(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return {};
  return platform::path_from_utf8(utf8);
}

bool is_regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_refused(const std::error_code& ec) { return ec.category() == platform::refusal_category(); }

bool is_not_found(const std::error_code& ec) {
  // The category is checked before the number: Refusal::not_owned has the value 2, which is also
  // ENOENT on Linux, so is_not_found_code would take another user's file for a missing one.
  if (is_refused(ec)) return false;
  return ec == std::errc::no_such_file_or_directory || platform::is_not_found_code(ec.value());
}

namespace {

Result<std::string> read_with(bool (*read)(const stdfs::path&, std::string&, std::error_code&), const stdfs::path& p,
                              std::error_code* ec_out) {
  std::error_code ec;
  std::string data;
  if (!read(p, data, ec)) {
    // The caller's code is written on failure only; after a success it keeps what it held.
    if (ec_out) *ec_out = ec;
    return Err(os_error(ec));
  }
  return data;
}

}  // namespace

Result<std::string> read_file(const stdfs::path& p, std::error_code* ec_out) {
  return read_with(platform::read_whole_file, p, ec_out);
}

Result<std::string> read_own_file(const stdfs::path& p, std::error_code* ec_out) {
  return read_with(platform::read_own_file, p, ec_out);
}

Result<Tail> read_file_tail(const stdfs::path& p, std::uint64_t max) {
  std::error_code ec;
  Tail t;
  if (!platform::read_file_tail(p, max, t.bytes, t.whole, ec)) return Err(os_error(ec));
  return t;
}

Result<void> write_file(const stdfs::path& p, std::string_view bytes) {
  std::error_code ec;
  if (!platform::write_whole_file(p, bytes, ec)) return Err(os_error(ec));
  return {};
}

Result<void> create_new_file(const stdfs::path& p) {
  std::error_code ec;
  if (!platform::create_new_file(p, ec)) return Err(os_error(ec));
  return {};
}

std::string unique_name(std::string_view prefix, std::string_view suffix) {
  static std::atomic<std::uint64_t> calls{0};
  std::random_device random;
  // The first call in a process puts "-0" before the suffix, the next "-1". Relaxed order is
  // enough, since only the number itself must differ between threads.
  return fmt::format("{}{:08x}{:08x}-{}{}", prefix, random(), random(), calls.fetch_add(1, std::memory_order_relaxed),
                     suffix);
}

Result<void> replace_file(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);  // rename(2) / MoveFileEx(REPLACE_EXISTING): one step
  if (ec) return Err(os_error(ec));
  return {};
}

Result<void> create_dirs(const stdfs::path& p) {
  std::error_code ec;
  if (p.empty()) return Err(os_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  if (stdfs::is_directory(p, ec)) return {};
  // The missing folders, from the innermost out; then made from the outermost in.
  std::vector<stdfs::path> missing;
  for (auto q = p; !q.empty(); q = q.parent_path()) {
    std::error_code e;
    // symlink_status does not follow links, so a dangling link counts as present and ends the
    // walk. With only /a there, /a/b/c gives {/a/b/c, /a/b}, which the next loop makes in reverse.
    if (stdfs::exists(stdfs::symlink_status(q, e))) break;
    missing.push_back(q);
    // A root is its own parent; without this check the walk could go on forever.
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code e;
    // A folder made in between by someone else (another task) is no error.
    if (!platform::make_private_dir(*it, e) && !stdfs::is_directory(*it, ec)) return Err(os_error(e));
  }
  // Something other than a folder at the name itself (a file, a dangling link): its error.
  if (!stdfs::is_directory(p, ec)) {
    std::error_code e;
    // Called for the error code it sets, such as EEXIST when a file holds the name.
    platform::make_private_dir(p, e);
    return Err(os_error(e ? e : std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

Result<void> create_private_dir(const stdfs::path& p) {
  // create_dirs leaves an existing folder's rights alone, hence the second step below.
  if (auto made = create_dirs(p); !made) return made;
  std::error_code ec;
  if (!platform::restrict_to_owner(p, ec)) return Err(os_error(ec));
  return {};
}

Result<void> check_owned(const stdfs::path& p) {
  std::error_code ec;
  if (!platform::owned_by_user(p, ec)) return Err(os_error(ec));
  return {};
}

bool is_executable_file(const stdfs::path& p) { return platform::is_executable_file(p); }

Result<std::uint64_t> entry_size(const stdfs::path& p) {
  std::error_code ec;
  std::uint64_t size = 0;
  if (!platform::entry_size(p, size, ec)) return Err(os_error(ec));
  return size;
}

}  // namespace kx::fs
