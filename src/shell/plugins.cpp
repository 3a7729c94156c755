/*
 * Routes page commands such as "plugin:window|minimize" to small native plugins. PluginHost builds
 * the plugins from factories, sets them up in order, and for a call checks the capability, splits
 * the command and offers the operation to plugins of that name. A plugin's call returns false for
 * an operation it does not know, and true once it has taken charge of the reply, which it sends at
 * once or later from a callback. The plugins work on shared native objects, such as the window and
 * the dialogs, reached through Natives.
 */
#include "shell/plugins.h"

#include "commands/args.h"
#include "app/logger.h"
#include "app/runtime.h"
#include "common/text.h"

namespace kx::shell {
namespace {

using json::Json;
using commands::Args;

constexpr std::string_view kPageTarget = "webview";

// Rebuilds the command as the page sent it, for use in error texts: "opener" and "open_url" give
// "plugin:opener|open_url".
std::string full_name(std::string_view plugin, std::string_view op) {
  return "plugin:" + std::string(plugin) + "|" + std::string(op);
}

// Besides writing the page's messages, this plugin starts the logger for the whole program in
// setup(). A missing log folder is an error there, which ends PluginHost::setup.
class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(const Natives& n) : n_(n) {}
  std::string_view name() const override { return "log"; }
  Result<void> setup() override {
    auto dir = n_.app->app_log_dir();
    if (!dir) return Err(dir.error());
    return log::start(*dir);
  }
  bool call(std::string_view op, const Json& args, const Reply& reply) override {
    if (op != "log") return false;
    Args a(full_name(name(), op), args);
    auto level = a.text("level");
    // The comma form replies and returns true in one statement. A failed operation must return
    // true as well: with false the host would go on searching and send a second reply.
    if (!level) return reply(Err(level.error())), true;
    auto message = a.text("message");
    if (!message) return reply(Err(message.error())), true;
    if (*level == "error") log::write(log::Level::Error, kPageTarget, *message);
    else if (*level == "warn") log::write(log::Level::Warn, kPageTarget, *message);
    else if (*level == "info") log::write(log::Level::Info, kPageTarget, *message);
    else if (*level != "debug" && *level != "trace")  // below the logger's level: dropped
      return reply(Err(a.error("level", "unknown variant `" + *level + "`, expected one of `error`, `warn`, `info`, `debug`, `trace`"))), true;
    reply(Json(nullptr));
    return true;
  }

 private:
  Natives n_;
};

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(const Natives& n) : n_(n) {}
  std::string_view name() const override { return "opener"; }
  bool call(std::string_view op, const Json& args, const Reply& reply) override {
    if (op != "open_url") return false;
    Args a(full_name(name(), op), args);
    auto url = a.text("url");
    if (!url) return reply(Err(url.error())), true;
    // The host has already allowed the command itself; this second check is on the address, and it
    // has to come before the system's opener is called.
    if (!n_.context->capability.url_allowed(*url)) return reply(Err("url not allowed on the configured scope: " + *url)), true;
    auto r = n_.app->opener().open_url(*url);
    reply(r ? Result<Json>(Json(nullptr)) : Result<Json>(Err(r.error())));
    return true;
  }

 private:
  Natives n_;
};

// A missing or null "filters" gives an empty list, while one malformed entry rejects the whole
// argument. [{"name":"Video","extensions":["mp4","mkv"]}] becomes one filter with two extensions.
// An empty extension list is accepted, and other keys are ignored.
Result<std::vector<FileFilter>> decode_filters(const Args& a, const Json& args) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return Err(a.error("filters", json::invalid_type(*it, "a sequence")));
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return Err(a.error("filters", "expected {name, extensions}"));
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return Err(a.error("filters", json::invalid_type(e, "a string")));
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Turns the page's arguments into native dialogs. Arguments are checked in full before a dialog
// opens, so a bad one is answered with an error and nothing appears on screen. The callbacks
// capture the reply by value, because they can run after call() has returned and its reference
// parameter is gone.
class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(const Natives& n) : n_(n) {}
  std::string_view name() const override { return "dialog"; }
  bool call(std::string_view op, const Json& args, const Reply& reply) override {
    Args a(full_name(name(), op), args);
    // "message" is left out, so a plain message box is not refused while another dialog is open.
    bool answers = op == "open" || op == "save" || op == "ask" || op == "confirm";
    // A second picker would take the window's grab from the first and leave two answers pending.
    if (answers && n_.dialogs->busy()) return reply(Err(full_name(name(), op) + ": another dialog is open")), true;
    if (op == "open" || op == "save") {
      FileDialog d;
      d.save = op == "save";
      auto title = a.optional_text("title");
      // There are two layers here: the outer result fails when the argument cannot be read, and
      // the inner optional is empty when it was not given.
      if (!title) return reply(Err(title.error())), true;
      d.title = title->value_or("");
      auto dir = a.optional_boolean("directory");
      if (!dir) return reply(Err(dir.error())), true;
      // Saving has no folder mode, so the flag is dropped for "save". It is still read first, so a
      // bad value is reported for both operations.
      d.directory = !d.save && dir->value_or(false);
      auto def = a.optional_text("defaultPath");
      if (!def) return reply(Err(def.error())), true;
      d.default_path = def->value_or("");
      auto filters = decode_filters(a, args);
      if (!filters) return reply(Err(filters.error())), true;
      d.filters = std::move(*filters);
      n_.dialogs->pick(d, [reply](std::optional<std::string> path) {
        // No path is a normal outcome, not an error: the page receives null.
        reply(path ? Json(*path) : Json(nullptr));
      });
      return true;
    }
    if (op == "message" || op == "ask" || op == "confirm") {
      auto message = a.text("message");
      if (!message) return reply(Err(message.error())), true;
      auto title = a.optional_text("title");
      if (!title) return reply(Err(title.error())), true;
      // Without a title from the page, the box carries the product's name.
      std::string t = title->value_or(n_.context->product_name);
      if (op == "message") {
        // The reply comes when the box is closed; the page does not wait for it.
        n_.dialogs->message(t, *message, [reply] { reply(Json(nullptr)); });
      } else {
        n_.dialogs->ask(t, *message, [reply](bool yes) { reply(Json(yes)); });
      }
      return true;
    }
    return false;
  }

 private:
  Natives n_;
};

class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(const Natives& n) : n_(n) {}
  std::string_view name() const override { return "notification"; }
  bool call(std::string_view op, const Json& args, const Reply& reply) override {
    // The desktop has no per-application permission: the notification server decides.
    if (op == "is_permission_granted") return reply(Json(true)), true;
    // Both permission operations are answered with fixed values and do not touch the notifier.
    if (op == "request_permission") return reply(Json("granted")), true;
    if (op != "notify") return false;
    Args a(full_name(name(), op), args);
    auto title = a.text("title");
    if (!title) return reply(Err(title.error())), true;
    auto body = a.optional_text("body");
    if (!body) return reply(Err(body.error())), true;
    // A title or an error the page passes on can be anything a site or a tool wrote.
    auto r = n_.notifier->notify(text::cut(*title, text::kMaxErrorText), text::cut(body->value_or(""), text::kMaxErrorText));
    reply(r ? Result<Json>(Json(nullptr)) : Result<Json>(Err(r.error())));
    return true;
  }

 private:
  Natives n_;
};

class ClipboardPlugin final : public Plugin {
 public:
  explicit ClipboardPlugin(const Natives& n) : n_(n) {}
  std::string_view name() const override { return "clipboard"; }
  bool call(std::string_view op, const Json&, const Reply& reply) override {
    if (op != "read_text") return false;
    n_.clipboard->read_text([reply](std::optional<std::string> text) {
      // The limit is in bytes, and a text of exactly that size still passes. A longer one is
      // answered with null, just like a clipboard without text, so the page cannot tell the two
      // apart.
      if (text && text->size() > kClipboardMaxBytes) text.reset();
      reply(text ? Json(*text) : Json(nullptr));
    });
    return true;
  }

 private:
  Natives n_;
};

class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(const Natives& n) : n_(n) {}
  std::string_view name() const override { return "app"; }
  bool call(std::string_view op, const Json&, const Reply& reply) override {
    const auto& c = *n_.context;
    if (op == "name") return reply(Json(c.product_name)), true;
    if (op == "identifier") return reply(Json(c.identifier)), true;
    // The three numbers are joined with dots: 1, 4 and 2 give "1.4.2".
    if (op == "version")
      return reply(Json(std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "." +
                        std::to_string(c.version.patch))),
             true;
    return false;
  }

 private:
  Natives n_;
};

// Operations are of two kinds. Actions change the window and end at the common null reply; queries
// answer from a snapshot of the window's state.
class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(const Natives& n) : n_(n) {}
  std::string_view name() const override { return "window"; }
  bool call(std::string_view op, const Json&, const Reply& reply) override {
    auto& w = *n_.window;
    if (op == "minimize") w.minimize();
    else if (op == "toggle_maximize") w.toggle_maximize();
    else if (op == "close") w.close();
    else if (op == "start_dragging") {
      auto r = w.start_dragging();
      // Dragging is the one action here that can fail, and it must return at once so that the null
      // reply below is not sent as well.
      if (!r) return reply(Err(r.error())), true;
    } else {
      // The state is read before the operation's name is known to be valid. Reading changes
      // nothing, so an unknown name can still end in false.
      auto s = w.state();
      if (op == "is_maximized") return reply(Json(s.maximized)), true;
      if (op == "is_minimized") return reply(Json(s.minimized)), true;
      if (op == "is_focused") return reply(Json(s.focused)), true;
      if (op == "is_visible") return reply(Json(s.visible)), true;
      if (op == "is_decorated") return reply(Json(s.decorated)), true;
      if (op == "is_resizable") return reply(Json(s.resizable)), true;
      if (op == "title") return reply(Json(s.title)), true;
      if (op == "scale_factor") return reply(Json(s.scale)), true;
      if (op == "inner_size") return reply(Json{{"width", s.width}, {"height", s.height}}), true;
      return false;
    }
    reply(Json(nullptr));
    return true;
  }

 private:
  Natives n_;
};

// End-to-end tests only: lets the driven page ask for an event, emitted from a worker thread as
// the program's own tasks emit them.
class AutomationPlugin final : public Plugin {
 public:
  // The function given here is called by the "fail_next" operation with the command name the page
  // sends.
  AutomationPlugin(const Natives& n, std::function<void(std::string)> fail_next)
      : n_(n), fail_next_(std::move(fail_next)) {}
  std::string_view name() const override { return "automation"; }
  bool call(std::string_view op, const Json& args, const Reply& reply) override {
    Args a(full_name(name(), op), args);
    if (op == "fail_next") {
      auto cmd = a.text("cmd");
      if (!cmd) return reply(Err(cmd.error())), true;
      fail_next_(*cmd);
      return reply(Json(nullptr)), true;
    }
    if (op != "emit") return false;
    auto event = a.text("event");
    if (!event) return reply(Err(event.error())), true;
    // Just these three event names can be emitted; another name is answered with an error and
    // nothing is spawned.
    if (*event != "download-progress" && *event != "yt-dlp-updated" && *event != "app-update-progress")
      return reply(Err(a.error("event", "unknown event `" + *event + "`"))), true;
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    // The task owns copies of the application handle, the event and the payload, as the arguments
    // may be gone when it runs. The reply below does not wait for it: it confirms that the task
    // was handed over, not that the event has been emitted.
    n_.app->runtime().spawn([app = *n_.app, event = *event, payload] { app.emit(event, payload); });
    reply(Json(nullptr));
    return true;
  }

 private:
  Natives n_;
  std::function<void(std::string)> fail_next_;
};

// Gives a plugin type the common factory form, so that the host can create it later, once the
// native objects are at hand.
template <class P>
PluginFactory factory() {
  return [](const Natives& n) -> std::unique_ptr<Plugin> { return std::make_unique<P>(n); };
}

}  // namespace

PluginFactory log_plugin() { return factory<LogPlugin>(); }
PluginFactory opener_plugin() { return factory<OpenerPlugin>(); }
PluginFactory dialog_plugin() { return factory<DialogPlugin>(); }
PluginFactory notification_plugin() { return factory<NotificationPlugin>(); }
PluginFactory clipboard_plugin() { return factory<ClipboardPlugin>(); }
PluginFactory core_app_plugin() { return factory<AppPlugin>(); }
PluginFactory core_window_plugin() { return factory<WindowPlugin>(); }
PluginFactory automation_plugin(std::function<void(std::string cmd)> fail_next) {
  // The returned factory keeps its own fail_next and hands a copy to the plugin, so it can be
  // called more than once.
  return [fail_next = std::move(fail_next)](const Natives& n) -> std::unique_ptr<Plugin> {
    return std::make_unique<AutomationPlugin>(n, fail_next);
  };
}

// The two core plugins come first and need no factory from the caller. The order matters in
// setup() and when two plugins have the same name: the earlier one is asked first, and the later
// one gets what it turned down.
PluginHost::PluginHost(const Natives& natives, const std::vector<PluginFactory>& factories) : natives_(natives) {
  plugins_.push_back(core_app_plugin()(natives_));
  plugins_.push_back(core_window_plugin()(natives_));
  for (const auto& f : factories) plugins_.push_back(f(natives_));
}

// Stops at the first failure and returns it. Plugins after that one are not set up, and those
// before it stay as they are.
Result<void> PluginHost::setup() {
  for (auto& p : plugins_)
    if (auto r = p->setup(); !r) return r;
  return {};
}

void PluginHost::call(std::string_view window_label, bool local_page, std::string_view cmd, const Json& args,
                      const Reply& reply) {
  // The permission check comes before any parsing, so a refused command never reaches a plugin.
  if (auto ok = natives_.context->capability.check(window_label, local_page, cmd); !ok) return reply(Err(ok.error()));
  // The prefix is cut by its length of 7 and not compared here, so the command must already begin
  // with it. "plugin:window|minimize" leaves "window|minimize"; the bar is at 6, which gives the
  // plugin "window" and the operation "minimize".
  std::string_view rest = cmd.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  // Without a bar the whole rest is the plugin's name and the operation is empty.
  std::string_view op = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  // Plugins look up arguments by key, which needs an object. Anything else, null included, becomes
  // an empty object, and a required argument is then reported as missing by the plugin.
  Json object_args = args.is_object() ? args : Json::object();
  for (auto& p : plugins_)
    if (p->name() == plugin && p->call(op, object_args, reply)) return;
  // Reached when no plugin has the name, or when those that have it do not know the operation; the
  // page gets the same error for both.
  reply(Err(std::string(cmd) + " not found"));
}

}  // namespace kx::shell
