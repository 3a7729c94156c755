/*
 * Hands paths and URLs to the Windows shell. Files, folders and URLs go through shell_execute,
 * which reports a failed launch as an OS error, while start_file_manager starts Explorer directly
 * as a detached process.
 */
#include "platform/open.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows/system_programs.h"
#include "platform/windows/utf16.h"

namespace kx::platform {
namespace {

Result<void> shell_execute(const std::wstring& target, const wchar_t* verb) {
  // The shell may hand the call to COM objects, which want an apartment on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish its work before returning, since COM may be shut down on this
  // thread right after; NO_UI leaves errors to the caller.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb;
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL ok = ShellExecuteExW(&info);
  // Saved before CoUninitialize can overwrite it.
  DWORD error = ok ? 0 : GetLastError();
  // S_FALSE, meaning COM was already initialized, also counts as success and needs its matching
  // call; a failed initialization must not get one.
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) return Err(fs::os_error(static_cast<int>(error)));
  return {};
}

}  // namespace

Result<void> open_with_default_app(const std::string& path) {
  auto wide = win::widen(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // as a folder.
  bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  return shell_execute(wide, folder ? L"explore" : nullptr);
}

Result<void> start_file_manager(const std::filesystem::path& path) {
  return win::start_detached(win::system_program(L"explorer.exe", win::SystemFolder::Windows), {path.native()});
}

Result<void> open_url(const std::string& url) { return shell_execute(win::widen(url), nullptr); }

}  // namespace kx::platform
