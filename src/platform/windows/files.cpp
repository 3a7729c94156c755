#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/windows/utf16.h"

namespace kx::platform {

std::string system_message(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) return "Unknown error " + std::to_string(code);
  std::wstring msg(buf, n);
  LocalFree(buf);
  // System messages end with ".\r\n"; the text goes on with " (os error N)".
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  return win::narrow(msg);
}

bool rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to, bool& taken,
                         std::error_code& ec) {
  taken = false;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is held.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) {
    taken = true;
    return false;
  }
  ec.assign(static_cast<int>(e), std::system_category());
  return false;
}

bool is_not_found_code(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

std::string path_to_utf8(const std::filesystem::path& p) { return win::narrow(p.native()); }

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(win::widen(utf8)); }

namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool fail(std::error_code& ec) {
  ec.assign(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

// A new file for writing; INVALID_HANDLE_VALUE with the last error set on failure. DeleteFileW
// removes a link itself; CREATE_NEW then refuses anything that appears in between.
HANDLE create_new_private(const std::filesystem::path& p) {
  if (!DeleteFileW(p.c_str()) && !is_not_found_code(static_cast<int>(GetLastError()))) return INVALID_HANDLE_VALUE;
  return CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Turns an open handle into a stdio stream (`flags` for the C runtime, `mode` for stdio); closes the
// handle on failure.
std::FILE* stream_of(HANDLE h, int flags, const char* mode, std::error_code& ec) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    ec.assign(ERROR_INVALID_HANDLE, std::system_category());
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (!f) {
    ec.assign(ERROR_INVALID_HANDLE, std::system_category());
    _close(fd);
  }
  return f;
}

}  // namespace

// The folders under the local application-data folder carry the user's own access list, so
// ownership is not looked at here.
bool owned_by_user(const std::filesystem::path&, std::error_code&) { return true; }

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::FILE* open_own_append(const std::filesystem::path& p, std::error_code& ec) {
  // A reparse point (a link) at the name is opened itself, never its target, and then refused as
  // no regular file.
  HANDLE h = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail(ec);
    return nullptr;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    fail(ec);
    CloseHandle(h);
    return nullptr;
  }
  if (GetFileType(h) != FILE_TYPE_DISK || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ec = Refusal::not_regular;
    CloseHandle(h);
    return nullptr;
  }
  return stream_of(h, _O_WRONLY | _O_APPEND, "ab", ec);
}

bool read_own_file(const std::filesystem::path& p, std::string& out, std::error_code& ec) {
  return read_whole_file(p, out, ec);
}

bool read_whole_file(const std::filesystem::path& p, std::string& out, std::error_code& ec) {
  bool whole = false;
  return read_file_tail(p, UINT64_MAX, out, whole, ec);
}

bool read_file_tail(const std::filesystem::path& p, std::uint64_t max, std::string& out, bool& whole,
                    std::error_code& ec) {
  // Others may keep writing (the log) or replace the file while it is read.
  Handle f{CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fail(ec);
  if (GetFileType(f.h) != FILE_TYPE_DISK) {
    ec = Refusal::not_regular;
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.h, &size)) return fail(ec);
  whole = static_cast<std::uint64_t>(size.QuadPart) <= max;
  if (!whole) {
    LARGE_INTEGER from{};
    from.QuadPart = static_cast<LONGLONG>(static_cast<std::uint64_t>(size.QuadPart) - max);
    if (!SetFilePointerEx(f.h, from, nullptr, FILE_BEGIN)) return fail(ec);
  }
  out.clear();
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &got, nullptr)) return fail(ec);
    if (got == 0) return true;
    out.append(buf, got);
  }
}

bool write_whole_file(const std::filesystem::path& p, std::string_view bytes, std::error_code& ec) {
  Handle f{create_new_private(p)};
  if (f.h == INVALID_HANDLE_VALUE) return fail(ec);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(f.h, bytes.data() + done, chunk, &put, nullptr)) return fail(ec);
    done += put;
  }
  // The bytes must be on the disk before a rename makes them the current record.
  if (!FlushFileBuffers(f.h)) return fail(ec);
  return true;
}

std::FILE* create_new_stdio(const std::filesystem::path& p, std::error_code& ec) {
  HANDLE h = create_new_private(p);
  if (h == INVALID_HANDLE_VALUE) {
    fail(ec);
    return nullptr;
  }
  return stream_of(h, _O_WRONLY, "wb", ec);
}

bool create_new_file(const std::filesystem::path& p, std::error_code& ec) {
  Handle f{CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  return f.h != INVALID_HANDLE_VALUE || fail(ec);
}

// The folder inherits the access list of the local application-data folder, which is the user's own.
bool make_private_dir(const std::filesystem::path& p, std::error_code& ec) {
  if (CreateDirectoryW(p.c_str(), nullptr)) return true;
  return fail(ec);
}

bool restrict_to_owner(const std::filesystem::path&, std::error_code&) { return true; }

bool entry_size(const std::filesystem::path& p, std::uint64_t& size, std::error_code& ec) {
  // Backup semantics open folders too; links are followed.
  Handle f{CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fail(ec);
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(f.h, FileStandardInfo, &info, sizeof info)) return fail(ec);
  size = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
  return true;
}

}  // namespace kx::platform
