/*
 * Builds the application's web view and decides where its navigations may go. create() must run
 * before load(): it sets up storage, the web context with the page scheme, the view and its signal
 * handlers, and stores the view that load() uses. From then on WebKit calls the static handlers,
 * which get the PageView back from the user data pointer, so the object has to stay at its address
 * while the signals are connected.
 */
#include "shell/gtk/page_view.h"

#include <ctime>
#include <cstdio>

#include "app/logger.h"
#include "shell/gtk/page_menu.h"
#include "shell/gtk/page_scheme.h"

namespace kx::shell::gtk {
namespace {

constexpr std::string_view kTarget = "korvex_shell";

bool external_scheme(std::string_view uri) {
  for (std::string_view s : {"http:", "https:", "mailto:", "tel:"})
    if (uri.size() >= s.size() && g_ascii_strncasecmp(uri.data(), s.data(), s.size()) == 0) return true;
  return false;
}

}  // namespace

PageView::PageView(const AppContext& ctx, AppHandle& app, const LaunchOptions& options)
    : ctx_(ctx), app_(app), options_(options) {}

std::string PageView::start_uri() const {
  if (options_.dev_url) return *options_.dev_url;
  return std::string(kPageOrigin) + "/";
}

bool PageView::is_local(std::string_view uri) const {
  std::string origin = origin_of(uri);
  if (options_.dev_url) return origin == origin_of(*options_.dev_url);
  return origin == kPageOrigin;
}

WebKitWebView* PageView::create(WebKitUserContentManager* ucm) {
  // The web view's storage lives in the application's data folder too.
  auto data = app_.app_local_data_dir();
  // Without a data folder both directory properties are null and WebKit chooses its default
  // locations.
  std::string base = data ? (*data / "webview").string() : std::string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data ? base.c_str() : nullptr,
                   "base-cache-directory", data ? (base + "/cache").c_str() : nullptr, nullptr));
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The scheme has to be known to the context before a view in it loads the start page.
  register_page_scheme(web, &ctx_);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(&PageView::automation_started), this);
  }

  // These three properties can be set only during construction, hence g_object_new. The new widget
  // has a floating reference, which the container it is put into takes over.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                       "is-controlled-by-automation", options_.automation, nullptr));
  g_object_unref(web);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Software compositing: about 100 MiB less memory for this page, and no GPU process quirks.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageView::decide_policy), this);
  offer_only_edit_menu(view_);
  if (options_.report_first_paint)
    g_signal_connect(view_, "load-changed", G_CALLBACK(&PageView::report_first_paint), this);
  return view_;
}

void PageView::load() { webkit_web_view_load_uri(view_, start_uri().c_str()); }

gboolean PageView::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self_ptr) {
  auto* self = static_cast<PageView*>(self_ptr);
  // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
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
  // The user gesture is required so that a script cannot launch outside programs by itself. A
  // failure to open is logged, and the navigation is still refused.
  if (uri && new_window && webkit_navigation_action_is_user_gesture(action) && external_scheme(uri)) {
    if (auto r = self->app_.opener().open_url(uri); !r) log::warn(kTarget, "cannot open {}: {}", uri, r.error());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void PageView::automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<PageView*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "korvex");
  webkit_application_info_set_version(info, self->ctx_.version.major, self->ctx_.version.minor,
                                      self->ctx_.version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver is given the existing view instead of a new one. The lambda reads view_ when the
  // session asks for it, not when the signal is connected.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<PageView*>(self)->view_;
                   }),
                   self);
}

void PageView::report_first_paint(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Two animation frames after the load: the first frame with the page has been painted.
  const char* script = "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(1))))";
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      +[](GObject*, GAsyncResult*, gpointer) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Prints an absolute monotonic time in milliseconds, not the time since launch: 12 s and
        // 345600000 ns give "first-paint 12345.600".
        std::fprintf(stderr, "first-paint %.3f\n", static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6);
        std::fflush(stderr);
      },
      nullptr);
  // Disconnects by function and data, so that a later load, such as a reload, does not report
  // again.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&PageView::report_first_paint), self);
}

}  // namespace kx::shell::gtk
