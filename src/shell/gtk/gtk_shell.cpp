// The desktop shell on GTK 3 and WebKitGTK: one frameless window showing the page, the command
// bridge between them, and the native parts the plugins reach (each in its own file beside this).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <stdexcept>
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

// The view page calls come from; emptied when the window goes. Main thread only.
struct ViewSlot {
  WebKitWebView* view = nullptr;
};

// One page call's WebKit reply, touched on the main thread only.
//
// WebKit reads a reply's value through the one JavaScript context it keeps for messages, and it
// drops that context after ten idle seconds and makes a new one on the next message. A value made
// in a context WebKit has since dropped would be read through another virtual machine, which
// JavaScriptCore does not allow (values and strings belong to their own machine). So a value is
// made only in the context WebKit uses at that moment: the call's own while its signal runs,
// otherwise the context of a value WebKit has just handed over.
struct PageCall {
  WebKitScriptMessageReply* reply;
  std::shared_ptr<ViewSlot> slot;
  JSCContext* signal_context = nullptr;  // set only while the call's signal runs

  PageCall(WebKitScriptMessageReply* r, std::shared_ptr<ViewSlot> s) : reply(webkit_script_message_reply_ref(r)), slot(std::move(s)) {}
  PageCall(const PageCall&) = delete;
  PageCall& operator=(const PageCall&) = delete;
  ~PageCall() { webkit_script_message_reply_unref(reply); }
};

void return_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* v = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

struct LateAnswer {
  std::shared_ptr<PageCall> call;
  std::string text;
};

void send_late(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LateAnswer> a(static_cast<LateAnswer*>(data));
  GError* error = nullptr;
  JSCValue* now = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (now) {
    return_text(a->call->reply, jsc_value_get_context(now), a->text);
    g_object_unref(now);
  } else {
    // No page to evaluate in (it is loading or gone): the text goes as an error, which needs no context.
    log::warn(kTarget, "bridge answer sent as an error: {}", error ? error->message : "no page");
    webkit_script_message_reply_return_error_message(a->call->reply, a->text.c_str());
  }
  if (error) g_error_free(error);
}

void send_answer(std::shared_ptr<PageCall> call, std::string text) {
  if (call->signal_context) return return_text(call->reply, call->signal_context, text);
  WebKitWebView* view = call->slot->view;
  if (!view) return;  // the window is gone; WebKit answers the call itself
  webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, nullptr, &send_late,
                                      new LateAnswer{std::move(call), std::move(text)});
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
      reg_.plugins.push_back(automation_plugin([this](std::string cmd) { fault_ = std::move(cmd); }));
      ctx_.capability.commands.emplace_back(kAutomationEmit);
      ctx_.capability.commands.emplace_back(kAutomationFailNext);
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
                       static_cast<GtkShell*>(self)->view_slot_->view = nullptr;
                       gtk_main_quit();
                     }),
                     this);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kx", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::kx", G_CALLBACK(&GtkShell::on_call), this);
    WebKitWebView* view = page_.create(ucm);
    g_object_unref(ucm);
    events_.attach(view);
    view_slot_->view = view;
    window_.take_presses_from(GTK_WIDGET(view));

    gtk_container_add(GTK_CONTAINER(window_.widget()), GTK_WIDGET(view));
    page_.load();
    gtk_widget_show_all(window_.widget());
  }

  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto call = parse_call(text);
    auto page_call = std::make_shared<PageCall>(reply, self->view_slot_);
    page_call->signal_context = jsc_value_get_context(value);
    // Runs once; it lets go of the reply as it sends, so the last reference goes on the main thread.
    auto send = [main = self->main_thread_, page_call](std::string answer) mutable {
      if (std::this_thread::get_id() == main) return send_answer(std::move(page_call), std::move(answer));
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer p) -> gboolean {
            std::unique_ptr<LateAnswer> a(static_cast<LateAnswer*>(p));
            send_answer(std::move(a->call), std::move(a->text));
            return G_SOURCE_REMOVE;
          },
          new LateAnswer{std::move(page_call), std::move(answer)}, nullptr);
    };
    try {
      self->dispatch(call, answer_once(call ? call->cmd : "bridge", std::move(send)));
    } catch (const std::exception& e) {
      // The reply went with the handler's copies: the page is answered with an error.
      log::error(kTarget, "bridge call {} failed: {}", call ? call->cmd : "", e.what());
    }
    page_call->signal_context = nullptr;
    return TRUE;
  }

  void dispatch(Result<BridgeCall>& call, const Reply& respond) {
    if (!call) return respond(Err(call.error()));
    if (fault_ && *fault_ == call->cmd) {
      fault_.reset();
      throw std::runtime_error("a fault injected for " + call->cmd);
    }
    const char* uri = webkit_web_view_get_uri(page_.view());
    // Only the application's own page may reach the native side at all.
    bool local = uri && page_.is_local(uri);
    if (is_plugin_command(call->cmd))
      plugins_->call(ctx_.window.label, local, call->cmd, call->args, respond);
    else if (!local)
      respond(Err(call->cmd + " not allowed from " + gtk::origin_of(uri ? uri : "")));
    else if (!reg_.handler->handle(call->cmd, std::move(call->args), respond))
      respond(Err(commands::command_not_found(call->cmd)));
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
  std::shared_ptr<ViewSlot> view_slot_ = std::make_shared<ViewSlot>();
  // Automation only: the next call of this command throws before anyone answers it.
  std::optional<std::string> fault_;
};

}  // namespace

Result<std::unique_ptr<Shell>> create_platform_shell(Registrations reg, AppContext context,
                                                     const LaunchOptions& options) {
  auto shell = std::make_unique<GtkShell>(std::move(reg), std::move(context), options);
  if (auto r = shell->build(); !r) return Err(r.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kx::shell
