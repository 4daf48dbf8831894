#pragma once

#include <span>
#include <string_view>

namespace hearthkin {

// The shell's own operations, as the page names them through the bridge.
inline constexpr std::string_view kOpStartDragging = "window:start_dragging";
inline constexpr std::string_view kOpClose = "window:close";
inline constexpr std::string_view kOpSetAlwaysOnTop = "window:set_always_on_top";
inline constexpr std::string_view kOpSetAlwaysOnBottom = "window:set_always_on_bottom";
inline constexpr std::string_view kOpToggleMaximize = "window:toggle_maximize";
inline constexpr std::string_view kOpOpenDialog = "dialog:open";
inline constexpr std::string_view kOpMessageDialog = "dialog:message";
inline constexpr std::string_view kOpConfirmDialog = "dialog:confirm";
inline constexpr std::string_view kOpOpenUrl = "opener:open_url";

// The shell operations one window may call; everything not listed is refused.
class PermissionSet {
 public:
  constexpr explicit PermissionSet(std::span<const std::string_view> allowed) : allowed_(allowed) {}

  bool allows(std::string_view operation) const;
  std::span<const std::string_view> allowed() const { return allowed_; }

 private:
  std::span<const std::string_view> allowed_;
};

// The permission set of the window `main`.
PermissionSet main_window_permissions();

// The opener's scope: only http, https, mailto and tel URLs go to the system's handler.
bool opener_url_allowed(std::string_view url);

// What a capture request of the web view asks for.
struct MediaRequest {
  bool from_own_page = false;
  bool audio = false;
  bool video = false;
  bool display = false;
};

// The microphone alone, and only for our own page: no camera, no screen, no other origin.
bool media_request_allowed(const MediaRequest& request);

}  // namespace hearthkin
