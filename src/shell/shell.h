#pragma once
// The desktop shell behind one interface: the GTK/WebKitGTK shell on Linux; a WebView2 shell
// can take its place on Windows by providing create_platform_shell.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "commands/command_surface.h"
#include "common/result.h"
#include "shell/context.h"
#include "shell/plugins.h"

namespace kx::shell {

using SetupHook = std::function<void(const AppHandle&)>;

// What `run` registers before the shell is built.
struct Registrations {
  std::vector<PluginFactory> plugins;
  std::optional<AppHandle> app;  // the managed states live in the handle
  std::optional<commands::CommandSurface> handler;
  SetupHook setup;
};

struct LaunchOptions {
  // Lets WebKitWebDriver drive the window (end-to-end tests); only the --automation flag sets it.
  bool automation = false;
  // A development build may load the page from the development server instead of the table.
  std::optional<std::string> dev_url;
  // Prints "first-paint <monotonic ms>" to standard error once the page has painted (benchmark).
  bool report_first_paint = false;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop on the calling thread until the window has closed; the exit code.
  virtual int run() = 0;
};

class Builder {
 public:
  Builder& plugin(PluginFactory f);
  Builder& manage(AppHandle app);
  Builder& invoke_handler(commands::CommandSurface handler);
  Builder& setup(SetupHook hook);
  // Sets the plugins up (the logger starts here), creates the window and loads the page.
  Result<std::unique_ptr<Shell>> build(AppContext context, const LaunchOptions& options);

 private:
  Registrations reg_;
};

// Provided by the platform's shell.
Result<std::unique_ptr<Shell>> create_platform_shell(Registrations reg, AppContext context,
                                                     const LaunchOptions& options);

// Provided by the platform's shell: why the application does not start, in a message box when a
// display is there (returns once the user has closed it), and on standard error.
void show_start_refusal(const std::string& title, const std::string& text);

// The shell's reading of its own command line and environment.
LaunchOptions launch_options(int argc, char** argv);

// Start-up: registrations, configuration thread, shell, event loop. Never returns. `services` are the
// build's own but in the tests' entry point.
[[noreturn]] void run(int argc, char** argv, ServiceSettings services = {});

}  // namespace kx::shell
