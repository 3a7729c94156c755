// The desktop shell on GTK 3 and WebKitGTK: one frameless window, the page served from the
// embedded table through the "korvex" scheme, the command bridge and event delivery.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <ctime>
#include <list>
#include <memory>
#include <thread>

#include "app/logger.h"
#include "platform/fs.h"
#include "shell/bridge.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/quit_signals.h"
#include "shell/protocol.h"
#include "shell/shell.h"

namespace kx::shell {
namespace {

using json::Json;

constexpr std::string_view kTarget = "korvex_shell";
constexpr const char* kScheme = "korvex";
constexpr std::string_view kOrigin = "korvex://localhost";

// "scheme://host[:port]" of a URI, lower-cased scheme and host are what WebKit hands us already.
std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto path = uri.find('/', scheme_end + 3);
  return std::string(uri.substr(0, path));
}

bool external_scheme(std::string_view uri) {
  for (std::string_view s : {"http:", "https:", "mailto:", "tel:"})
    if (uri.size() >= s.size() && g_ascii_strncasecmp(uri.data(), s.data(), s.size()) == 0) return true;
  return false;
}

// Events reach the view only while it exists; the sink outlives the window.
// The pacer and its window timer belong to the main thread.
struct EventTarget {
  WebKitWebView* view = nullptr;
  ProgressPacer pacer;
  guint window_timer = 0;
};

struct PendingEvent {
  std::shared_ptr<EventTarget> target;
  ProgressPacer::Event event;
};

void send_event(const EventTarget& t, const ProgressPacer::Event& e) {
  if (!t.view) return;
  std::string script = event_script(e.name, e.payload);
  webkit_web_view_evaluate_javascript(t.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean end_event_window(gpointer data) {
  auto& t = **static_cast<std::shared_ptr<EventTarget>*>(data);
  if (auto held = t.pacer.window_end()) send_event(t, *held);
  if (t.pacer.window_open()) return G_SOURCE_CONTINUE;
  t.window_timer = 0;
  return G_SOURCE_REMOVE;
}

void pace_event(const std::shared_ptr<EventTarget>& target, ProgressPacer::Event e) {
  EventTarget& t = *target;
  for (const auto& out : t.pacer.offer(std::move(e))) send_event(t, out);
  if (t.pacer.window_open() == (t.window_timer != 0)) return;
  if (t.window_timer) {
    g_source_remove(t.window_timer);
    t.window_timer = 0;
  } else {
    t.window_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, ProgressPacer::kWindowMs, &end_event_window,
                                        new std::shared_ptr<EventTarget>(target),
                                        +[](gpointer d) { delete static_cast<std::shared_ptr<EventTarget>*>(d); });
  }
}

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

// One clipboard transfer and whoever waits for it; each waiter gives up on its own deadline.
struct ClipboardRead {
  struct Waiter {
    std::function<void(std::optional<std::string>)> done;
    guint timer = 0;
  };
  std::list<Waiter> waiting;
};

class GtkShell final : public Shell,
                       public NativeWindow,
                       public NativeDialogs,
                       public NativeNotifier,
                       public NativeClipboard {
 public:
  GtkShell(Registrations reg, AppContext ctx, LaunchOptions options)
      : reg_(std::move(reg)), ctx_(std::move(ctx)), options_(std::move(options)), app_(*reg_.app),
        main_thread_(std::this_thread::get_id()) {}

  ~GtkShell() override {
    target_->view = nullptr;
    if (notify_started_) notify_uninit();
  }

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
    natives_ = Natives{&ctx_, &app_, this, this, this, this};
    if (options_.automation) {
      reg_.plugins.push_back(automation_plugin());
      ctx_.capability.commands.emplace_back(kAutomationEmit);
    }
    plugins_ = std::make_unique<PluginHost>(natives_, reg_.plugins);
    if (auto r = plugins_->setup(); !r) return r;
    create_window();
    app_.set_event_sink([target = target_](std::string_view name, const Json& payload) {
      auto* p = new PendingEvent{target, {std::string(name), payload}};
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::deliver_event, p, nullptr);
    });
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

  // --- NativeWindow
  void minimize() override { gtk_window_iconify(window()); }
  void toggle_maximize() override {
    if (gtk_window_is_maximized(window())) gtk_window_unmaximize(window());
    else gtk_window_maximize(window());
  }
  void close() override { gtk_window_close(window()); }
  Result<void> start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkModifierType mask{};
    gdk_window_get_device_position(gtk_widget_get_window(window_), pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return Err("start_dragging: the left mouse button is not held");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window(), 1, x, y, last_press_time_);
    return {};
  }
  WindowState state() const override {
    WindowState s;
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState{};
    s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    s.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
    s.focused = gtk_window_is_active(GTK_WINDOW(window_));
    s.visible = gtk_widget_get_visible(window_) && !s.minimized;
    s.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
    s.resizable = gtk_window_get_resizable(GTK_WINDOW(window_));
    gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
    s.scale = gtk_widget_get_scale_factor(window_);
    s.title = gtk_window_get_title(GTK_WINDOW(window_));
    return s;
  }

  // --- NativeDialogs
  void pick(const FileDialog& d, std::function<void(std::optional<std::string>)> done) override {
    GtkWidget* dlg = gtk::file_dialog(window(), d);
    ++asking_;
    on_response(dlg, [this, done = std::move(done)](GtkDialog* dialog, int response) {
      --asking_;
      std::optional<std::string> path;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          path = p;
          g_free(p);
        }
      }
      done(std::move(path));
    });
    gtk_widget_show(dlg);
  }
  void message(const std::string& title, const std::string& text, std::function<void()> closed) override {
    GtkWidget* dlg = gtk::message_dialog(window(), title, text);
    on_response(dlg, [closed = std::move(closed)](GtkDialog*, int) { closed(); });
    gtk_widget_show(dlg);
  }
  void ask(const std::string& title, const std::string& text, std::function<void(bool)> done) override {
    GtkWidget* dlg = gtk::question_dialog(window(), title, text);
    ++asking_;
    on_response(dlg, [this, done = std::move(done)](GtkDialog*, int response) {
      --asking_;
      done(response == GTK_RESPONSE_YES);
    });
    gtk_widget_show(dlg);
  }
  bool busy() const override { return asking_ > 0; }

  // --- NativeClipboard
  // GTK asks the owner without blocking the loop; a reader that comes while a transfer is under
  // way waits for that one instead of starting another, unless that one has already run out of
  // time (its owner stopped or gone: GTK gives up on it only after half a minute).
  void read_text(std::function<void(std::optional<std::string>)> done) override {
    bool start = !clipboard_read_;
    if (start) clipboard_read_ = std::make_shared<ClipboardRead>();
    auto& waiter = clipboard_read_->waiting.emplace_back(ClipboardRead::Waiter{std::move(done), 0});
    struct Expiry {
      GtkShell* self;
      std::shared_ptr<ClipboardRead> read;
      std::list<ClipboardRead::Waiter>::iterator waiter;
    };
    waiter.timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kClipboardWaitMs,
        +[](gpointer data) -> gboolean {
          auto* e = static_cast<Expiry*>(data);
          if (e->self->clipboard_read_ == e->read) e->self->clipboard_read_.reset();
          auto done = std::move(e->waiter->done);
          e->read->waiting.erase(e->waiter);
          done(std::nullopt);
          return G_SOURCE_REMOVE;
        },
        new Expiry{this, clipboard_read_, std::prev(clipboard_read_->waiting.end())},
        +[](gpointer data) { delete static_cast<Expiry*>(data); });
    if (!start) return;
    struct Transfer {
      GtkShell* self;
      std::shared_ptr<ClipboardRead> read;
    };
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Transfer> t(static_cast<Transfer*>(data));
          if (t->self->clipboard_read_ == t->read) t->self->clipboard_read_.reset();
          std::optional<std::string> got;
          if (text) got = text;
          auto waiting = std::move(t->read->waiting);
          t->read->waiting.clear();
          for (auto& w : waiting) {
            g_source_remove(w.timer);
            w.done(got);
          }
        },
        new Transfer{this, clipboard_read_});
  }

  // --- NativeNotifier
  Result<void> notify(const std::string& title, const std::string& body) override {
    if (!notify_started_) {
      if (!notify_init(ctx_.product_name.c_str())) return Err("the notification service is unavailable");
      notify_started_ = true;
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), "dialog-information");
    GError* err = nullptr;
    gboolean shown = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!shown) {
      std::string text = err ? err->message : "the notification was not shown";
      g_clear_error(&err);
      return Err(text);
    }
    return {};
  }

 private:
  GtkWindow* window() const { return GTK_WINDOW(window_); }

  // Runs `f` once with the dialog's answer, then destroys the dialog.
  static void on_response(GtkWidget* dlg, std::function<void(GtkDialog*, int)> f) {
    auto* holder = new std::function<void(GtkDialog*, int)>(std::move(f));
    g_signal_connect_data(
        dlg, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* fn = static_cast<std::function<void(GtkDialog*, int)>*>(data);
          (*fn)(d, response);
          *fn = [](GtkDialog*, int) {};  // a second response (destroy) answers nothing
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        holder, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkDialog*, int)>*>(data); },
        GConnectFlags{});
  }

  std::string start_uri() const {
    if (options_.dev_url) return *options_.dev_url;
    return std::string(kOrigin) + "/";
  }

  bool is_local(std::string_view uri) const {
    std::string origin = origin_of(uri);
    if (options_.dev_url) return origin == origin_of(*options_.dev_url);
    return origin == kOrigin;
  }

  void create_window() {
    const auto& w = ctx_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(window(), w.title.c_str());
    gtk_window_set_default_size(window(), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (w.centered) gtk_window_set_position(window(), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window(), w.decorations);
    if (ctx_.icon_rgba.size() == kIconSize * kIconSize * 4) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                                 kIconSize, kIconSize * 4, nullptr, nullptr);
      gtk_window_set_icon(window(), icon);
      g_object_unref(icon);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShell*>(self)->target_->view = nullptr;
                       gtk_main_quit();
                     }),
                     this);

    // The web view's storage lives in the application's data folder too.
    auto data = app_.app_local_data_dir();
    std::string base = data ? (*data / "webview").string() : std::string();
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data ? base.c_str() : nullptr,
                     "base-cache-directory", data ? (base + "/cache").c_str() : nullptr, nullptr));
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(web, kScheme, &GtkShell::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web, TRUE);
      g_signal_connect(web, "automation-started", G_CALLBACK(&GtkShell::automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "kx", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::kx", G_CALLBACK(&GtkShell::on_call), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                         "is-controlled-by-automation", options_.automation, nullptr));
    g_object_unref(ucm);
    g_object_unref(web);
    target_->view = view_;

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Software compositing: about 100 MiB less memory for this page, and no GPU process quirks.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       s->last_press_time_ = e->time;
                       return s->begin_edge_resize(e);
                     }),
                     this);
    if (options_.report_first_paint)
      g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::report_first_paint), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, start_uri().c_str());
    gtk_widget_show_all(window_);
  }

  // Without a system frame the window has no resize borders: a left press on the outermost
  // pixels of the page resizes the window from that edge or corner instead.
  gboolean begin_edge_resize(GdkEventButton* e) {
    constexpr int kBorder = 5;
    if (e->type != GDK_BUTTON_PRESS || e->button != 1 || gtk_window_is_maximized(window())) return FALSE;
    int w = 0, h = 0;
    gtk_window_get_size(window(), &w, &h);
    bool left = e->x < kBorder, right = e->x >= w - kBorder, top = e->y < kBorder, bottom = e->y >= h - kBorder;
    if (!(left || right || top || bottom)) return FALSE;
    GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                         : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                                  : (left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST);
    gtk_window_begin_resize_drag(window(), edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
    return TRUE;
  }

  static gboolean deliver_event(gpointer data) {
    std::unique_ptr<PendingEvent> p(static_cast<PendingEvent*>(data));
    pace_event(p->target, std::move(p->event));
    return G_SOURCE_REMOVE;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (origin_of(uri) != kOrigin) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host in %s", uri);
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto answer = serve_asset(self->ctx_.assets, self->ctx_.policy, webkit_uri_scheme_request_get_path(request));
    if (!answer) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page to serve for %s", uri);
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               +[](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    // With custom headers set, WebKit reads the content type from them only.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
    if (answer->csp) soup_message_headers_replace(headers, "Content-Security-Policy", answer->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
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
      const char* uri = webkit_web_view_get_uri(self->view_);
      // Only the application's own page may reach the native side at all.
      bool local = uri && self->is_local(uri);
      if (!call) respond(Err(call.error()));
      else if (is_plugin_command(call->cmd))
        self->plugins_->call(self->ctx_.window.label, local, call->cmd, call->args, respond);
      else if (!local)
        respond(Err(call->cmd + " not allowed from " + origin_of(uri ? uri : "")));
      else if (!self->reg_.handler->handle(call->cmd, std::move(call->args), respond))
        respond(Err(commands::command_not_found(call->cmd)));
    } catch (const std::exception& e) {
      log::error(kTarget, "bridge call failed: {}", e.what());
    }
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && self->is_local(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Off the application's origin: never in this window. A "_blank" link, or one clicked with
    // Ctrl or Shift, goes to the system's handler.
    guint mods = webkit_navigation_action_get_modifiers(action);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                      (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    if (uri && new_window && webkit_navigation_action_is_user_gesture(action) && external_scheme(uri)) {
      if (auto r = self->app_.opener().open_url(uri); !r) log::warn(kTarget, "cannot open {}: {}", uri, r.error());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "korvex");
    auto* s = static_cast<GtkShell*>(self);
    webkit_application_info_set_version(info, s->ctx_.version.major, s->ctx_.version.minor, s->ctx_.version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkShell*>(self)->view_;
                     }),
                     self);
  }

  static void report_first_paint(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Two animation frames after the load: the first frame with the page has been painted.
    const char* script = "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))";
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer) {
          timespec ts{};
          clock_gettime(CLOCK_MONOTONIC, &ts);
          std::fprintf(stderr, "first-paint %.3f\n", ts.tv_sec * 1e3 + ts.tv_nsec / 1e6);
          std::fflush(stderr);
        },
        nullptr);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&GtkShell::report_first_paint), self);
  }

  Registrations reg_;
  AppContext ctx_;
  LaunchOptions options_;
  AppHandle app_;
  std::thread::id main_thread_;
  Natives natives_;
  std::unique_ptr<PluginHost> plugins_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<EventTarget> target_ = std::make_shared<EventTarget>();
  guint32 last_press_time_ = GDK_CURRENT_TIME;
  int asking_ = 0;  // pickers and questions on screen
  std::shared_ptr<ClipboardRead> clipboard_read_;  // the transfer under way
  bool notify_started_ = false;
};

}  // namespace

Result<std::unique_ptr<Shell>> create_platform_shell(Registrations reg, AppContext context,
                                                     const LaunchOptions& options) {
  auto shell = std::make_unique<GtkShell>(std::move(reg), std::move(context), options);
  if (auto r = shell->build(); !r) return Err(r.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kx::shell
