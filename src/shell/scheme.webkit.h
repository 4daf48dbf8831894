#pragma once

#include <webkit2/webkit2.h>

#include "core/async_runtime.h"
#include "shell/asset_table.h"
#include "shell/local_file_scope.h"

namespace hearthkin {

// Answers the page's own origin from the asset table and local-file URLs from the file
// system inside the scope. Lives as long as the web context it is registered on.
class SchemeServer {
 public:
  SchemeServer(AssetTable assets, LocalFileScope scope, AsyncRuntime& runtime)
      : assets_(assets), scope_(std::move(scope)), runtime_(runtime) {}

  void register_on(WebKitWebContext* context);

 private:
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static void serve_local_file(WebKitURISchemeRequest* request, gpointer self);

  AssetTable assets_;
  LocalFileScope scope_;
  AsyncRuntime& runtime_;
};

}  // namespace hearthkin
