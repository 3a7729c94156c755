// The desktop shell on GTK 3 and WebKitGTK: one frameless window showing the page, the command
// bridge between them, and the native parts the plugins reach (each in its own file beside this).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <thread>

#include "app/logger.h"
#include "platform/fs.h"
#include "shell/bridge.h"
#include "shell/gtk/clipboard.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/events.h"
#include "shell/gtk/notifier.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/page_view.h"
#include "shell/gtk/quit_signals.h"
#include "shell/gtk/window.h"
#include "shell/shell.h"

namespace kx::shell {
namespace {

using json::Json;

constexpr std::string_view kTarget = "korvex_shell";

// A bridge call's answer, sent on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

void send_reply(PendingReply* p) {
  JSCValue* v = jsc_value_new_string(p->context, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

class GtkShell final : public Shell {
 public:
  GtkShell(Registrations reg, AppContext ctx, LaunchOptions options)
      : reg_(std::move(reg)), ctx_(std::move(ctx)), options_(std::move(options)), app_(*reg_.app),
        main_thread_(std::this_thread::get_id()), page_(ctx_, app_, options_), notifier_(ctx_.product_name) {}

  Result<void> build() {
    // The window's class is the identifier, which the installed menu entry names.
    g_set_prgname(ctx_.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");
    // Everything stored in the data folder (settings, jobs, logs, the web view's storage with the
    // proxy and its password) is the user's alone, also in a folder an earlier version left open.
    if (auto data = app_.app_local_data_dir(); data) {
      if (auto r = fs::create_private_dir(*data); !r)
        log::warn(kTarget, "data folder {}: {}", fs::path_text(*data), r.error());
    }
    natives_ = Natives{&ctx_, &app_, &window_, &dialogs_, &notifier_, &clipboard_};
    if (options_.automation) {
      reg_.plugins.push_back(automation_plugin());
      ctx_.capability.commands.emplace_back(kAutomationEmit);
    }
    plugins_ = std::make_unique<PluginHost>(natives_, reg_.plugins);
    if (auto r = plugins_->setup(); !r) return r;
    create_window();
    app_.set_event_sink(events_.sink());
    return {};
  }

  int run() override {
    // The setup hook runs once the loop is ready.
    g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* s = static_cast<GtkShell*>(self);
          if (s->reg_.setup) s->reg_.setup(s->app_);
          return G_SOURCE_REMOVE;
        },
        this);
    quit_loop_on_signals();
    gtk_main();
    return 0;
  }

 private:
  void create_window() {
    window_.create(ctx_.window, ctx_.icon_rgba);
    dialogs_.set_parent(window_.gtk());
    g_signal_connect(window_.widget(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShell*>(self)->events_.attach(nullptr);
                       gtk_main_quit();
                     }),
                     this);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kx", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::kx", G_CALLBACK(&GtkShell::on_call), this);
    WebKitWebView* view = page_.create(ucm);
    g_object_unref(ucm);
    events_.attach(view);
    window_.take_presses_from(GTK_WIDGET(view));

    gtk_container_add(GTK_CONTAINER(window_.widget()), GTK_WIDGET(view));
    page_.load();
    gtk_widget_show_all(window_.widget());
  }

  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
    auto respond = [self, pending](const Result<Json>& r) {
      pending->text = reply_text(r);
      if (std::this_thread::get_id() == self->main_thread_) return send_reply(pending);
      g_idle_add_full(
          G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean { return send_reply(static_cast<PendingReply*>(p)), G_SOURCE_REMOVE; },
          pending, nullptr);
    };
    try {
      char* text = jsc_value_to_string(value);
      auto call = parse_call(text ? text : "");
      g_free(text);
      const char* uri = webkit_web_view_get_uri(self->page_.view());
      // Only the application's own page may reach the native side at all.
      bool local = uri && self->page_.is_local(uri);
      if (!call) respond(Err(call.error()));
      else if (is_plugin_command(call->cmd))
        self->plugins_->call(self->ctx_.window.label, local, call->cmd, call->args, respond);
      else if (!local)
        respond(Err(call->cmd + " not allowed from " + gtk::origin_of(uri ? uri : "")));
      else if (!self->reg_.handler->handle(call->cmd, std::move(call->args), respond))
        respond(Err(commands::command_not_found(call->cmd)));
    } catch (const std::exception& e) {
      log::error(kTarget, "bridge call failed: {}", e.what());
    }
    return TRUE;
  }

  Registrations reg_;
  AppContext ctx_;
  LaunchOptions options_;
  AppHandle app_;
  std::thread::id main_thread_;
  gtk::EventDelivery events_;
  gtk::Window window_;
  gtk::PageView page_;
  gtk::Dialogs dialogs_;
  gtk::Notifier notifier_;
  gtk::ClipboardReader clipboard_;
  Natives natives_;
  std::unique_ptr<PluginHost> plugins_;
};

}  // namespace

Result<std::unique_ptr<Shell>> create_platform_shell(Registrations reg, AppContext context,
                                                     const LaunchOptions& options) {
  auto shell = std::make_unique<GtkShell>(std::move(reg), std::move(context), options);
  if (auto r = shell->build(); !r) return Err(r.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kx::shell
