// Stands in for programs the application hands paths to (explorer, a file type's or a URL scheme's
// handler): appends the path it was started from as an "@path" line, its arguments, one "[arg]" line
// each, then "--", to the file %KX_STANDIN_LOG%.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  const wchar_t* log = _wgetenv(L"KX_STANDIN_LOG");
  if (!log) return 2;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  wchar_t self[MAX_PATH];
  DWORD len_self = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring text = L"@" + std::wstring(self, len_self) + L"\n";
  for (int i = 1; i < n; ++i) text += L"[" + std::wstring(argv[i]) + L"]\n";
  text += L"--\n";
  LocalFree(argv);
  int len = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), len, nullptr, nullptr);
  FILE* f = _wfopen(log, L"ab");
  if (!f) return 3;
  std::fwrite(utf8.data(), 1, utf8.size(), f);
  std::fclose(f);
  return 0;
}
