#pragma once
// The web view that shows the application's page: its storage in the data folder, the page from the
// embedded table (or a development server), navigation kept on the page, and no browser chrome.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "shell/context.h"
#include "shell/shell.h"

namespace kx::shell::gtk {

class PageView {
 public:
  // `ctx` and `app` must outlive the view.
  PageView(const AppContext& ctx, AppHandle& app, const LaunchOptions& options);

  // Creates the view with the page's message handlers in `ucm`; the page is not loaded yet.
  WebKitWebView* create(WebKitUserContentManager* ucm);
  void load();
  WebKitWebView* view() const { return view_; }

  // Whether `uri` is the application's own page (the table, or the development server).
  bool is_local(std::string_view uri) const;

 private:
  std::string start_uri() const;
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self);
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static void report_first_paint(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  const AppContext& ctx_;
  AppHandle& app_;
  LaunchOptions options_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace kx::shell::gtk
