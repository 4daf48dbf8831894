/*
 * Builds the fixed application context from compiled-in identity constants, window defaults,
 * permissions, the icon and the embedded asset table. It fails when the table has no /index.html,
 * which is the window's page.
 */
#include "shell/app_context.h"

#include "core/app_identity.h"
#include "shell/embedded_blobs.h"

namespace hearthkin {

Result<AppContext, std::string> build_app_context() {
  AssetTable assets = embedded_asset_table();
  if (assets.find("/index.html") == nullptr) {
    return fail(std::string("the embedded asset table holds no /index.html (was the page built?)"));
  }
  WindowConfig window;
  window.title = kProductName;
  return AppContext{
      .identity = {kProductName, kVersion, kIdentifier},
      .window = window,
      .security = {.content_security_policy = false,
                   .local_file_scope = {"$HOME/**", "$DOWNLOAD/**", "$DESKTOP/**"}},
      .permissions = main_window_permissions(),
      .window_icon_png = window_icon_png,
      .assets = assets,
  };
}

}  // namespace hearthkin
