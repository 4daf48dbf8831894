#pragma once

#include <webkit2/webkit2.h>
#include <memory>
#include <string>

#include "commands/invoke.h"
#include "glib/glib_handle.h"
#include "shell/app_context.h"
#include "shell/bridge_message.h"
#include "shell/main_window.gtk.h"
#include "shell/shell.h"

namespace hearthkin {

class PendingReply;

// The page's bridge: the WebKit message handler "hearthkin" with reply, the injected scripts,
// and the routing of each message to the command handler or to a permitted shell operation.
class Bridge {
 public:
  Bridge(const ShellBuilder& builder, const AppContext& context, CommandContext& commands,
         MainWindow& window, WebKitWebView* view);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void install(WebKitUserContentManager* content);

 private:
  static gboolean on_message(WebKitUserContentManager* content, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void route(const std::string& text, const std::shared_ptr<PendingReply>& pending);
  void run_operation(BridgeRequest request, const std::shared_ptr<PendingReply>& pending);

  const ShellBuilder& builder_;
  const AppContext& context_;
  CommandContext& commands_;
  MainWindow& window_;
  WebKitWebView* view_;
  GObjectHandle<JSCContext> js_;
};

}  // namespace hearthkin
