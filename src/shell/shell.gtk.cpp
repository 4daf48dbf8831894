#include "shell/shell.h"

#include <gtk/gtk.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "commands/config_writer.h"
#include "core/async_runtime.h"
#include "core/private_folder.h"
#include "shell/bridge.webkit.h"
#include "shell/local_file_scope.h"
#include "shell/main_window.gtk.h"
#include "shell/origins.h"
#include "shell/scheme.webkit.h"
#include "shell/special_folders.h"
#include "shell/web_view.webkit.h"

namespace hearthkin {

namespace {

class GtkShellApp final : public ShellApp {
 public:
  GtkShellApp(const AppHandle& paths, CommandContext& commands)
      : paths_(paths), commands_(commands) {}

  const AppHandle& paths() const override { return paths_; }
  void manage(std::unique_ptr<AppState> state) override {
    // Never torn down: detached workers may still hold it while the process ends.
    commands_.state.store(state.release());
  }

 private:
  const AppHandle& paths_;
  CommandContext& commands_;
};

std::string display_text() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  return std::string("cannot open the display ") +
         (display != nullptr && *display != '\0' ? display : wayland);
}

std::optional<std::filesystem::path> subfolder(const AppResult<std::filesystem::path>& base,
                                               const char* name) {
  if (!base) {
    return std::nullopt;
  }
  // Made here, owner-only, before the engine makes it with the default rights; if it
  // cannot be made, the engine reports that itself.
  std::filesystem::path folder = *base / name;
  (void)create_private_folders(folder);
  return folder;
}

// The shell's own objects for one run of the loop.
struct ShellRun {
  XdgAppHandle paths;
  AsyncRuntime runtime;
  // Saves the settings off the main thread, which draws the avatar meanwhile.
  ConfigWriter config_writer;
  CommandContext commands;
  std::unique_ptr<SchemeServer> schemes;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<PageView> page;
  std::unique_ptr<Bridge> bridge;
};

}  // namespace

Result<int, ShellFailure> run_shell(const ShellBuilder& builder, const AppContext& context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(ShellFailure{ShellFailure::Stage::Run, display_text()});
  }
  g_set_application_name(std::string(context.identity.product_name).c_str());
  // GTK's own widgets here are the dialogs, and animated, the file chooser focuses its location
  // field a frame before it reveals it: keys typed in that frame go to a widget that is not
  // realized yet (a GTK critical warning, and the keys are lost). The page does not follow the
  // reduced-motion preference that this also sets for it.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

  // Everything the loop serves lives for the rest of the process: detached workers may still
  // answer while the process ends, so none of it is ever freed.
  auto* run = new ShellRun();
  run->commands.app = &run->paths;
  run->commands.runtime = &run->runtime;
  run->commands.config_writer = &run->config_writer;
  run->schemes = std::make_unique<SchemeServer>(
      context.assets,
      LocalFileScope(expand_scope_patterns(context.security.local_file_scope, user_folder)),
      run->runtime);

  auto window = MainWindow::create(context.window, context.window_icon_png);
  if (!window) {
    return fail(ShellFailure{ShellFailure::Stage::Window, std::move(window).error()});
  }
  run->window = std::move(window).value();
  WebViewOptions options;
  options.automation = automation_requested();
  options.data_dir = subfolder(run->paths.app_data_dir(), "webview");
  options.cache_dir = subfolder(run->paths.app_cache_dir(), "webview");
  run->page = std::make_unique<PageView>(context, options);
  run->schemes->register_on(run->page->web_context());

  run->bridge =
      std::make_unique<Bridge>(builder, context, run->commands, *run->window, run->page->view());
  run->bridge->install(run->page->content());
  run->window->hold(GTK_WIDGET(run->page->view()));
  if (context.window.visible) {
    run->window->show();
  }

  // The window exists; the hook runs once, here on the main thread, before the page loads and
  // so before any command can arrive.
  if (builder.setup != nullptr) {
    GtkShellApp app(run->paths, run->commands);
    auto ready = builder.setup(app);
    if (!ready) {
      return fail(ShellFailure{ShellFailure::Stage::Setup, std::move(ready).error()});
    }
  }
  webkit_web_view_load_uri(run->page->view(), page_url(context.window.page).c_str());
  gtk_main();
  return 0;
}

}  // namespace hearthkin
