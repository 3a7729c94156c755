// Wine 8's taskkill knows no /T. Under Wine the tests run with this program as the taskkill found
// first (in the working folder): it takes exactly "/F /T /PID <pid>" and ends that process and its
// descendants, answering like the real one (SUCCESS lines, or an ERROR line and exit code 128).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "/F") || std::strcmp(argv[2], "/T") || std::strcmp(argv[3], "/PID")) {
    std::fprintf(stderr, "ERROR: Invalid syntax.\n");
    return 1;
  }
  DWORD root = std::strtoul(argv[4], nullptr, 10);
  std::vector<PROCESSENTRY32W> all;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) all.push_back(e);
  CloseHandle(snap);
  std::vector<DWORD> tree;
  for (auto& p : all)
    if (p.th32ProcessID == root) tree.push_back(root);
  if (tree.empty()) {
    std::fprintf(stderr, "ERROR: The process \"%lu\" not found.\n", static_cast<unsigned long>(root));
    return 128;
  }
  for (size_t i = 0; i < tree.size(); ++i)
    for (auto& p : all)
      if (p.th32ParentProcessID == tree[i] && p.th32ProcessID != tree[i]) tree.push_back(p.th32ProcessID);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, *it);
    if (h && TerminateProcess(h, 1))
      std::printf("SUCCESS: The process with PID %lu has been terminated.\n", static_cast<unsigned long>(*it));
    if (h) CloseHandle(h);
  }
  return 0;
}
