/*
 * Runs a function on a fresh pthread with a chosen stack size and blocks until it ends; a failed
 * setup or start comes back as an error, and the body then never runs.
 */
#include "platform/thread.h"

#include <pthread.h>

#include "platform/fs.h"

namespace kx::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  auto* s = static_cast<Start*>(arg);
  // The kernel keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  s->body();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  Start start{name, std::move(body)};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Err(fs::os_error(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Err(fs::os_error(rc));
  // The join must come before the return: the new thread reads `start`, which lives in this stack
  // frame.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kx::platform
