#include "shell/permissions.h"

#include <array>
#include <string>

#include "shell/uri_text.h"

namespace hearthkin {

namespace {

// Always-on-bottom is a shell operation too, but the page may reach it only through the
// `set_always_on_bottom` command, which the permission set does not govern.
constexpr std::array<std::string_view, 8> kMainWindow{
    kOpClose,         kOpSetAlwaysOnTop, kOpStartDragging, kOpToggleMaximize,
    kOpMessageDialog, kOpConfirmDialog,  kOpOpenDialog,    kOpOpenUrl,
};

}  // namespace

bool PermissionSet::allows(std::string_view operation) const {
  for (std::string_view allowed : allowed_) {
    if (allowed == operation) {
      return true;
    }
  }
  return false;
}

PermissionSet main_window_permissions() {
  return PermissionSet(kMainWindow);
}

bool opener_url_allowed(std::string_view url) {
  std::string scheme = uri_scheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool media_request_allowed(const MediaRequest& request) {
  return request.from_own_page && request.audio && !request.video && !request.display;
}

}  // namespace hearthkin
