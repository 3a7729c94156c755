/*
 * Runs a function on a new thread with a chosen stack size and blocks until it has finished.
 */
#include "platform/thread.h"

#include <windows.h>

#include "platform/fs.h"

namespace kx::platform {
namespace {

DWORD WINAPI trampoline(LPVOID arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

Result<void> run_on_thread(const std::string&, std::size_t stack_bytes, std::function<void()> body) {
  // Passing the address of the local body is sound only because this function waits below. The
  // flag makes stack_bytes the reserved size, not the committed one.
  HANDLE thread = CreateThread(nullptr, stack_bytes, trampoline, &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return Err(fs::os_error(static_cast<int>(GetLastError())));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace kx::platform
