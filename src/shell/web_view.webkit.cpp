/*
 * Builds the WebKit context and the one web view of the window, and holds that view to its page.
 * Disallowed navigations are ignored, media and device-info permissions depend on the page's
 * origin, and the context menu is cut down to editing items. Each static callback gets this
 * PageView as its data and reads its members through it. Under automation, the context reports the
 * app's name and version to the driver, and every request for a new view returns this same view.
 */
#include "shell/web_view.webkit.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "glib/glib_handle.h"
#include "shell/origins.h"
#include "shell/permissions.h"

namespace hearthkin {

namespace {

// A view that has no URI yet counts as not the app's own page.
bool own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_page_origin(uri);
}

// Reads up to three dot-separated numbers and skips any other character: "2.10" gives 2, 10 and 0.
// Digits are added to the values already there, so the caller must start all three at zero.
void parse_version(std::string_view text, guint64& major, guint64& minor, guint64& micro) {
  guint64* parts[] = {&major, &minor, &micro};
  std::size_t index = 0;
  for (char c : text) {
    if (c == '.') {
      if (++index == 3) {
        return;
      }
    } else if (c >= '0' && c <= '9') {
      *parts[index] = *parts[index] * 10 + static_cast<guint64>(c - '0');
    }
  }
}

// Under automation the microphone is WebKit's mock device, unless the test brings an audio
// server of its own (HEARTHKIN_REAL_CAPTURE=1) to record from a real capture source.
bool mock_capture(const WebViewOptions& options) {
  // Only the exact value "1" turns mock capture off; "true" or "yes" keep the mock devices.
  const char* real = std::getenv("HEARTHKIN_REAL_CAPTURE");
  return options.automation && !(real != nullptr && std::strcmp(real, "1") == 0);
}

// The page lives until the window closes, so of WebKit's own menu only text editing stays:
// a right press that is dragged and released over "Reload" or "Back" would start the page
// again, and nothing may navigate it or open the inspector.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

// Keeps the editing items, with one separator between groups and none at either end.
void keep_editing_items(WebKitContextMenu* menu) {
  // A copy: removing an item changes the menu's own list.
  GHandle<GList, g_list_free> items(g_list_copy(webkit_context_menu_get_items(menu)));
  // any records that an editing item has been kept. A separator seen after one only marks a
  // separator as due, and a new one is inserted just before the next kept item. For example, Back,
  // sep, Copy, Paste, sep, Reload, sep, Select All, sep becomes Copy, Paste, sep, Select All.
  bool separator_due = false;
  bool any = false;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      separator_due = any;
      // Every original separator is removed; the ones that are kept are freshly inserted
      // separators.
      webkit_context_menu_remove(menu, item);
    } else if (!editing_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    } else {
      if (separator_due) {
        // The index is looked up in the live menu, after the earlier removals, so the new
        // separator lands directly before item.
        webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                   g_list_index(webkit_context_menu_get_items(menu), item));
        separator_due = false;
      }
      any = true;
    }
  }
}

}  // namespace

bool automation_requested() {
  const char* value = std::getenv("HEARTHKIN_AUTOMATION");
  // Only the exact value "1" counts; any other value, or none, means no automation.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

PageView::PageView(const AppContext& context, const WebViewOptions& options)
    : identity_(context.identity) {
  // An unset or empty directory is passed as nullptr below, so WebKit uses its own default
  // location.
  std::string data = options.data_dir ? options.data_dir->string() : std::string();
  std::string cache = options.cache_dir ? options.cache_dir->string() : std::string();
  GObjectHandle<WebKitWebsiteDataManager> data_manager(
      context.window.incognito
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new(
                "base-data-directory", data.empty() ? nullptr : data.c_str(),
                "base-cache-directory", cache.empty() ? nullptr : cache.c_str(), nullptr));
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager.get());
  // One page that never navigates: no page cache and the smallest memory caches.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The automation-started handler is connected only in this mode, so outside automation no driver
  // gets the app info or the view.
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context_, true);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // Real microphones are replaced by mock devices only when mock_capture says so. Back-forward
  // gestures are off, so a swipe cannot navigate the page away.
  GObjectHandle<WebKitSettings> settings(webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "enable-webaudio", TRUE, "enable-webgl", TRUE,
      "media-playback-requires-user-gesture", FALSE, "enable-mock-capture-devices",
      mock_capture(options) ? TRUE : FALSE, "enable-back-forward-navigation-gestures", FALSE,
      nullptr));
  // Speech starts without a click; without this the first reply would stay silent.
  GObjectHandle<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  content_ = webkit_user_content_manager_new();

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                   content_, "settings", settings.get(), "website-policies", policies.get(),
                   "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));

  // A fully transparent background lets the window show through wherever the page paints nothing.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
}

// Returning TRUE tells WebKit the event was handled, so the menu is not shown; FALSE shows the
// trimmed menu.
gboolean PageView::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                   WebKitHitTestResult*, gpointer) {
  keep_editing_items(menu);
  // Nothing left to offer (over the avatar, say): no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // Responses and new-window decisions fall through to WebKit's default handling; only navigations
  // are checked here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return false;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request that has no URI is treated like a disallowed one and ignored.
  if (uri != nullptr && navigation_allowed(uri)) {
    return false;
  }
  // Ignoring the decision and returning TRUE stops the navigation. The FALSE returns above let
  // WebKit proceed as usual.
  webkit_policy_decision_ignore(decision);
  return true;
}

gboolean PageView::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                         gpointer) {
  // Any request that is neither for user media nor for device info, such as geolocation, is
  // denied.
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The audio, video and display flags go to media_request_allowed together with whether the
    // view shows the app's own page.
    allow = media_request_allowed({
        .from_own_page = own_page(view),
        .audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE,
        .video = webkit_user_media_permission_is_for_video_device(media) != FALSE,
        .display = webkit_user_media_permission_is_for_display_device(media) != FALSE,
    });
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device enumeration is allowed only while the view shows the app's own page.
    allow = own_page(view);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE marks the request as answered here, so WebKit's default handling does not run for it.
  return true;
}

void PageView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  auto* self = static_cast<PageView*>(data);
  GHandle<WebKitApplicationInfo, webkit_application_info_unref> owned(
      webkit_application_info_new());
  WebKitApplicationInfo* info = owned.get();
  // product_name is copied into a std::string to get a NUL-terminated string. The temporary lives
  // until the call returns.
  webkit_application_info_set_name(info, std::string(self->identity_.product_name).c_str());
  guint64 major = 0;
  guint64 minor = 0;
  guint64 micro = 0;
  // Parts missing from the version string stay 0, so "2.1" is reported as 2.1.0.
  parse_version(self->identity_.version, major, minor, micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  // Every create-web-view request from this session is answered with the window's single view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* PageView::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // There is only the one window: the driver gets its view.
  return static_cast<PageView*>(data)->view_;
}

}  // namespace hearthkin
