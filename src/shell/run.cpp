/*
 * Takes the program from its command line to its exit code. run reads the launch options,
 * registers the plugins, takes the instance lock, has a separate thread build the application
 * context, then builds the shell and gives the calling thread to its event loop. Builder merely
 * collects registrations for create_platform_shell. The process ends through std::_Exit, which
 * flushes nothing, so the streams are flushed by hand first.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/identity.h"
#include "app/instance_lock.h"
#include "commands/setup.h"
#include "platform/thread.h"
#include "shell/shell.h"

namespace kx::shell {
namespace {

constexpr std::size_t kConfigStack = std::size_t{8} * 1024 * 1024;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

Builder& Builder::plugin(PluginFactory f) {
  reg_.plugins.push_back(std::move(f));
  return *this;
}
Builder& Builder::manage(AppHandle app) {
  reg_.app = std::move(app);
  return *this;
}
Builder& Builder::invoke_handler(commands::CommandSurface handler) {
  reg_.handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  reg_.setup = std::move(hook);
  return *this;
}
// Hands the registrations over by move, so a Builder serves for one shell. manage and
// invoke_handler must have been called before, or an error comes back.
Result<std::unique_ptr<Shell>> Builder::build(AppContext context, const LaunchOptions& options) {
  if (!reg_.app || !reg_.handler) return Err("the shell needs the application handle and a command handler");
  return create_platform_shell(std::move(reg_), std::move(context), options);
}

LaunchOptions launch_options(int argc, char** argv) {
  LaunchOptions o;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
#ifndef NDEBUG
  if (const char* dev = std::getenv("KX_DEV_URL"); dev && *dev) {
    if (is_dev_server_url(dev)) o.dev_url = dev;
    else std::fprintf(stderr, "KX_DEV_URL ignored: not an http://127.0.0.1 or http://localhost address\n");
  }
#endif
  if (const char* v = std::getenv("KX_REPORT_FIRST_PAINT"); v && *v == '1') o.report_first_paint = true;
  return o;
}

void run(int argc, char** argv, ServiceSettings services) {
  const LaunchOptions options = launch_options(argc, argv);

  Builder builder;
  builder.plugin(log_plugin()).plugin(opener_plugin()).plugin(dialog_plugin()).plugin(notification_plugin())
      .plugin(clipboard_plugin());
  // The three managed states are created with the handle, in their order.
  AppHandle app = AppHandle::create({.services = std::move(services)});
  // One copy per data folder, held until the process ends. When no lock can be had the copy runs,
  // as it did before there was one.
  auto instance = take_instance_lock(app);
  // There are three outcomes: an error means no lock could be had and start-up goes on; an empty
  // value means another copy is running and this one exits with 1; otherwise this local holds the
  // lock for the rest of the run.
  if (!instance) {
    std::fprintf(stderr, "the data folder's lock is unavailable: %s\n", instance.error().c_str());
  } else if (!*instance) {
    show_start_refusal(std::string(identity::kProductName), kAlreadyRunning);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  builder.manage(app).invoke_handler(commands::CommandSurface(app)).setup(commands::app_setup);

  Assets assets(page_assets());
  std::optional<Result<AppContext>> built;
  // The thread uses `built` and `assets` by reference, and the checks below rely on it having
  // finished when the call returns. `built` stays empty if the lambda never filled it, which
  // counts as a failure just like an error inside it.
  auto started = platform::run_on_thread("app-context", kConfigStack, [&] {
    built = build_app_context(assets);
    if (!*built) std::fprintf(stderr, "building the application context failed: %s\n", built->error().c_str());
  });
  if (!started) fail("unable to create thread with 8MiB stack: " + started.error());
  if (!built || !*built) fail("the generated application context failed during its creation");

  auto shell = builder.build(std::move(**built), options);
  if (!shell) fail("error while running the application: " + shell.error());
  int code = (*shell)->run();
  // std::_Exit runs no destructors, so quitting has to be asked for explicitly, after the event
  // loop has ended.
  commands::app_quit(app);
  // Tasks still running (a download, the start-up update) end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kx::shell
