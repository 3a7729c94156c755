/*
 * Works on the entries of one folder by name while an open handle keeps that folder in place.
 * Dir::open and Dir::open_sub both go through open_impl, which looks at the path, opens it and
 * looks again at what was opened. The other methods append to the stored path and call path-based
 * Windows functions, so they rely on that handle staying open. The removals first ask look() what
 * the name is and refuse the wrong kind.
 */
#include "platform/dir.h"

#include <windows.h>

#include "platform/files.h"
#include "platform/windows/utf16.h"

namespace kx::platform {

// The folder is held open without FILE_SHARE_DELETE for as long as the handle lives: no one can
// rename it, delete it or put a link in its place meanwhile, so its path keeps naming it. Every
// entry is looked at without following a reparse point (a link or junction), which is refused.
struct Dir::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring path;  // with a trailing separator
};

namespace {

// The default argument is evaluated at the call, so it picks up the error of the Windows call just
// made; code that cleans up in between must save the error first and pass it.
bool fail(std::error_code& ec, DWORD e = GetLastError()) {
  ec.assign(static_cast<int>(e), std::system_category());
  return false;
}

// A name must be a single component: a separator or ".." would lead out of the folder, a colon
// could name a drive or an alternate stream ("a.txt:x"), and a NUL would cut the path short in the
// Windows calls.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The reparse test comes first because a junction carries the directory attribute as well and
// would otherwise pass for a folder.
EntryKind kind_of(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
  return EntryKind::file;
}

// CreateFileW opens a folder only with backup semantics. Without `follow` a link is opened itself,
// so the attributes read from the handle show it.
HANDLE hold_folder(const std::wstring& path, bool follow) {
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// `follow`: the folder the user chose, which may be a link; a folder inside it never is.
std::unique_ptr<Dir::Impl> open_impl(std::wstring path, bool follow, std::error_code& ec) {
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    fail(ec);
    return nullptr;
  }
  if ((!follow && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    fail(ec, ERROR_DIRECTORY);
    return nullptr;
  }
  HANDLE h = hold_folder(path, follow);
  if (h == INVALID_HANDLE_VALUE) {
    fail(ec);
    return nullptr;
  }
  // What was opened must still be a plain folder (no link swapped in between the look and the open).
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    fail(ec, ERROR_DIRECTORY);
    return nullptr;
  }
  auto impl = std::make_unique<Dir::Impl>();
  impl->h = h;
  impl->path = path + L"\\";
  return impl;
}

}  // namespace

Dir::Dir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Dir::~Dir() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

std::unique_ptr<Dir> Dir::open(const std::filesystem::path& path, std::error_code& ec) {
  auto impl = open_impl(path.native(), true, ec);
  return impl ? std::unique_ptr<Dir>(new Dir(std::move(impl))) : nullptr;
}

std::unique_ptr<Dir> Dir::open_sub(const std::string& name, std::error_code& ec) const {
  if (!plain_name(name)) {
    fail(ec, ERROR_INVALID_NAME);
    return nullptr;
  }
  auto impl = open_impl(impl_->path + win::widen(name), false, ec);
  return impl ? std::unique_ptr<Dir>(new Dir(std::move(impl))) : nullptr;
}

bool Dir::list(std::vector<DirEntry>& out, std::error_code& ec) const {
  out.clear();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((impl_->path + L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // An empty drive root has no "." entry, so nothing matches; that is an empty listing, not a
    // failure.
    return e == ERROR_FILE_NOT_FOUND ? true : fail(ec, e);
  }
  do {
    std::wstring name = data.cFileName;
    // `continue` in a do-while jumps to the condition, so FindNextFileW still advances.
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = win::narrow(name);
    entry.kind = kind_of(data.dwFileAttributes);
    if (entry.kind == EntryKind::file)
      entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  // Read before FindClose, which may change the last error. On a real failure `out` keeps the
  // entries found so far.
  DWORD e = GetLastError();
  FindClose(find);
  return e == ERROR_NO_MORE_FILES ? true : fail(ec, e);
}

// A missing entry returns false with `ec` untouched, so callers must pass a clear `ec` to tell it
// from an error.
bool Dir::look(const std::string& name, DirEntry& out, std::error_code& ec) const {
  if (!plain_name(name)) return fail(ec, ERROR_INVALID_NAME);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW((impl_->path + win::widen(name)).c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = GetLastError();
    if (!is_not_found_code(static_cast<int>(e))) fail(ec, e);
    return false;
  }
  out.name = name;
  out.kind = kind_of(data.dwFileAttributes);
  out.size = out.kind == EntryKind::file ? (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
  return true;
}

bool Dir::remove_file(const std::string& name, std::error_code& ec) const {
  DirEntry entry;
  // Here a missing entry is a failure: look() reports none, so the error is filled in.
  if (!look(name, entry, ec)) return ec ? false : fail(ec, ERROR_FILE_NOT_FOUND);
  if (entry.kind != EntryKind::file) {
    ec = Refusal::not_regular;
    return false;
  }
  // DeleteFileW removes a link itself, never its target.
  if (!DeleteFileW((impl_->path + win::widen(name)).c_str())) return fail(ec);
  return true;
}

bool Dir::remove_empty_folder(const std::string& name, std::error_code& ec) const {
  DirEntry entry;
  if (!look(name, entry, ec)) return ec ? false : fail(ec, ERROR_FILE_NOT_FOUND);
  if (entry.kind != EntryKind::folder) return fail(ec, ERROR_DIRECTORY);
  // RemoveDirectoryW refuses a folder that still has entries, so nothing inside is ever deleted.
  if (!RemoveDirectoryW((impl_->path + win::widen(name)).c_str())) return fail(ec);
  return true;
}

bool Dir::make_folder(const std::string& name, std::error_code& ec) const {
  if (!plain_name(name)) return fail(ec, ERROR_INVALID_NAME);
  if (!CreateDirectoryW((impl_->path + win::widen(name)).c_str(), nullptr)) return fail(ec);
  return true;
}

// Three outcomes: true when moved; false with `taken` set and `ec` untouched when the target name
// exists; false with `ec` set otherwise. With flags 0 nothing is replaced, and a file is not
// copied to another volume: that move fails.
bool Dir::move_free(const std::string& from, const Dir& to, const std::string& to_name, bool& taken,
                    std::error_code& ec) const {
  taken = false;
  if (!plain_name(from) || !plain_name(to_name)) return fail(ec, ERROR_INVALID_NAME);
  if (MoveFileExW((impl_->path + win::widen(from)).c_str(), (to.impl_->path + win::widen(to_name)).c_str(), 0))
    return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) {
    taken = true;
    return false;
  }
  return fail(ec, e);
}

}  // namespace kx::platform
