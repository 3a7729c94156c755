#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/files.h"

namespace kx::fs {

std::string os_error(const std::error_code& ec) {
  return platform::system_message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
}
std::string os_error(int code) { return os_error(std::error_code(code, std::system_category())); }

std::string path_text(const stdfs::path& p) { return platform::path_to_utf8(p); }

stdfs::path path_from(std::string_view utf8) { return platform::path_from_utf8(utf8); }

bool is_regular_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || platform::is_not_found_code(ec.value());
}

Result<std::string> read_file(const stdfs::path& p, std::error_code* ec_out) {
  std::error_code ec;
  std::string data;
  if (!platform::read_whole_file(p, data, ec)) {
    if (ec_out) *ec_out = ec;
    return Err(os_error(ec));
  }
  return data;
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

Result<void> replace_file(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);  // rename(2) / MoveFileEx(REPLACE_EXISTING): one step
  if (ec) return Err(os_error(ec));
  return {};
}

Result<void> create_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) {
    // create_directories reports an existing folder reached through a link as an error on some
    // libraries; only a real failure counts.
    std::error_code ec2;
    if (stdfs::is_directory(p, ec2)) return {};
    return Err(os_error(ec));
  }
  return {};
}

}  // namespace kx::fs
