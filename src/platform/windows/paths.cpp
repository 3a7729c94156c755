/*
 * Finds the per-user local data folder and the folder of the running executable, and builds tool
 * file names with the Windows extension.
 */
#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/files.h"

namespace kx::platform {

Result<std::filesystem::path> local_data_dir() {
  wchar_t* dir = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &dir);
  if (FAILED(hr)) {
    // The shell's buffer is the caller's to free even when the call fails; freeing null is
    // harmless.
    CoTaskMemFree(dir);
    return Err("FOLDERID_LocalAppData: " + system_message(static_cast<int>(hr)));
  }
  std::filesystem::path p(dir);
  CoTaskMemFree(dir);
  return p;
}

std::optional<std::filesystem::path> executable_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A truncated result returns the full buffer size, a complete one its length without the
    // terminator: with 260 characters of room, 259 fits and 260 means retry with 520.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Truncated: long paths go past MAX_PATH.
    buf.resize(buf.size() * 2);
  }
  std::filesystem::path exe(buf);
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string tool_file_name(const std::string& stem) { return stem + ".exe"; }

}  // namespace kx::platform
