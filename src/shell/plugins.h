#pragma once
// The shell's plugins: what the page may ask of the window, dialogs, notifications, the opener and
// the logger. They talk to the desktop through the native interfaces below, which each platform's
// shell implements, and are reached only through PluginHost, which checks the capability first.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "commands/command_surface.h"
#include "common/json.h"
#include "shell/context.h"

namespace kx::shell {

using commands::Reply;

struct WindowState {
  bool maximized = false, minimized = false, focused = false, visible = false;
  bool decorated = false, resizable = true;
  int width = 0, height = 0;  // logical pixels
  double scale = 1.0;
  std::string title;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;
  // Fails when no mouse button is held: a drag started then would never end.
  virtual Result<void> start_dragging() = 0;
  virtual WindowState state() const = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  std::string title;
  bool directory = false;
  bool save = false;
  std::vector<FileFilter> filters;
  std::string default_path;
};

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // The chosen path, or none when the user cancels.
  virtual void pick(const FileDialog& d, std::function<void(std::optional<std::string>)> done) = 0;
  // `closed` runs once the box is gone.
  virtual void message(const std::string& title, const std::string& text, std::function<void()> closed) = 0;
  virtual void ask(const std::string& title, const std::string& text, std::function<void(bool)> done) = 0;
  // True while a picker or a question is open; the page gets one at a time.
  virtual bool busy() const = 0;
};

class NativeNotifier {
 public:
  virtual ~NativeNotifier() = default;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
};

class NativeClipboard {
 public:
  virtual ~NativeClipboard() = default;
  // The clipboard's text without waiting for its owner: none when there is no text or the owner
  // has not answered within kClipboardWaitMs. `done` runs once, on the shell's thread.
  virtual void read_text(std::function<void(std::optional<std::string>)> done) = 0;
};

// A clipboard owner may be stopped or hand over megabytes slowly; the page is never kept waiting
// for it, and text beyond kClipboardMaxBytes (far more than a batch of links) counts as unreadable.
inline constexpr unsigned kClipboardWaitMs = 2000;
inline constexpr std::size_t kClipboardMaxBytes = std::size_t{256} * 1024;

// What a plugin may reach; filled in by the platform shell once its window exists.
struct Natives {
  const AppContext* context = nullptr;
  AppHandle* app = nullptr;
  NativeWindow* window = nullptr;
  NativeDialogs* dialogs = nullptr;
  NativeNotifier* notifier = nullptr;
  NativeClipboard* clipboard = nullptr;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs while the shell is built; a failure stops start-up.
  virtual Result<void> setup() { return {}; }
  // False when the plugin has no such operation; otherwise `reply` gets the outcome exactly once.
  virtual bool call(std::string_view op, const json::Json& args, const Reply& reply) = 0;
};

using PluginFactory = std::function<std::unique_ptr<Plugin>(const Natives&)>;

// The plugins the program registers, in its order.
PluginFactory log_plugin();
PluginFactory opener_plugin();
PluginFactory dialog_plugin();
PluginFactory notification_plugin();
PluginFactory clipboard_plugin();
// The shell's core commands (application identity and the window) are built in, not registered.
PluginFactory core_app_plugin();
PluginFactory core_window_plugin();
// Only with --automation: "plugin:automation|emit" {event, payload} emits an event from a task, and
// "plugin:automation|fail_next" {cmd} hands `fail_next` the command whose next call is to throw
// before it is answered (how the page meets a handler that fails).
PluginFactory automation_plugin(std::function<void(std::string cmd)> fail_next);
inline constexpr std::string_view kAutomationEmit = "plugin:automation|emit";
inline constexpr std::string_view kAutomationFailNext = "plugin:automation|fail_next";

class PluginHost {
 public:
  PluginHost(const Natives& natives, const std::vector<PluginFactory>& factories);
  // Sets every plugin up in registration order; stops at the first failure.
  Result<void> setup();

  // `cmd` is the full "plugin:NAME|OP". Checks the capability before any plugin code runs.
  void call(std::string_view window_label, bool local_page, std::string_view cmd, const json::Json& args,
            const Reply& reply);

 private:
  Natives natives_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace kx::shell
