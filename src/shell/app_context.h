#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/asset_table.h"
#include "shell/permissions.h"

namespace hearthkin {

struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
};

// The one window, as the shell creates it at start.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view title;
  std::string_view page = "index.html";
  int width = 380;
  int height = 520;
  bool transparent = true;
  bool decorations = false;
  // A soft shadow that the window draws round the page, under a compositor. The window manager
  // offers maximise and minimise; GTK has no switch for them.
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool maximized = false;
  bool fullscreen = false;
  // WebKitGTK has no zoom shortcuts of its own, and the shell adds none.
  bool zoom_hotkeys = false;
  bool incognito = false;
};

// Patterns of the local-file scope: a folder variable and "/**" for any depth below it.
struct SecurityConfig {
  bool content_security_policy = false;
  std::vector<std::string_view> local_file_scope;
};

// The compiled-in description of the application; read-only once built.
struct AppContext {
  AppIdentity identity;
  WindowConfig window;
  SecurityConfig security;
  PermissionSet permissions;
  // The 32 x 32 window icon as PNG; empty when the build had none.
  std::span<const unsigned char> window_icon_png;
  AssetTable assets;
};

// Builds the context; fails when the embedded table lacks the document.
Result<AppContext, std::string> build_app_context();

}  // namespace hearthkin
