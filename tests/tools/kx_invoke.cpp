// Test driver: the real command surface, managed states and data folder ($XDG_DATA_HOME) without
// a window. In: one request a line, {"id": ID, "cmd": NAME, "args": OBJECT}, dispatched at once.
// Out: {"id": ID, "ok": VALUE} or {"id": ID, "err": TEXT} when a call ends, and
// {"event": NAME, "payload": VALUE} for every event; each line flushed at once.
// --setup also runs the setup hook. At end of input it waits for running tasks and exits 0.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/app_handle.h"
#include "commands/command_surface.h"
#include "app/logger.h"
#include "app/runtime.h"
#include "commands/setup.h"
#include "tools/service_env.h"

namespace {

std::mutex out_mutex;

void emit_line(const kx::json::Json& j) {
  std::lock_guard lock(out_mutex);
  auto text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool setup = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--setup") setup = true;

  kx::AppHandle::Options opts;
  opts.emit = [](std::string_view name, const kx::json::Json& payload) {
    kx::json::Json j;
    j["event"] = std::string(name);
    j["payload"] = payload;
    emit_line(j);
  };
  opts.services = kx::test::services_from_env();
  auto app = kx::AppHandle::create(std::move(opts));
  if (auto dir = app.app_log_dir(); dir) {
    if (auto r = kx::log::start(*dir, false); !r) std::fprintf(stderr, "kx-invoke: logger: %s\n", r.error().c_str());
  }
  kx::commands::CommandSurface surface(app);
  if (setup) kx::commands::app_setup(app);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    kx::json::Json req;
    try {
      req = kx::json::Json::parse(line);
    } catch (const std::exception& e) {
      emit_line({{"id", nullptr}, {"err", std::string("bad request: ") + e.what()}});
      continue;
    }
    auto id = req.value("id", kx::json::Json());
    auto cmd = req.value("cmd", std::string());
    auto args = req.value("args", kx::json::Json::object());
    bool handled = surface.handle(cmd, args, [id](kx::Result<kx::json::Json> r) {
      kx::json::Json j;
      j["id"] = id;
      if (r) j["ok"] = std::move(*r);
      else j["err"] = r.error();
      emit_line(j);
    });
    if (!handled) emit_line({{"id", id}, {"err", kx::commands::command_not_found(cmd)}});
  }
  app.runtime().wait_idle();
  return 0;
}
