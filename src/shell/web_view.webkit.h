#pragma once

#include <webkit2/webkit2.h>
#include <filesystem>
#include <optional>

#include "shell/app_context.h"

namespace hearthkin {

struct WebViewOptions {
  // Lets WebKitWebDriver drive the view (and gives it mock capture devices).
  bool automation = false;
  // Where local storage and the other website data are kept between runs.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
};

// The web context and the one web view of the window. The view is handed to the window,
// which then owns it; the context lives for the process.
class PageView {
 public:
  PageView(const AppContext& context, const WebViewOptions& options);
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  WebKitWebContext* web_context() const { return web_context_; }
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }

 private:
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer self);

  AppIdentity identity_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Whether HEARTHKIN_AUTOMATION=1 is set.
bool automation_requested();

}  // namespace hearthkin
