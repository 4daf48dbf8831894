/*
 * Checks a URL against the opener's scope, then hands it to GIO's asynchronous default-handler
 * launch and answers the responder once. A refused URL is answered at once; otherwise the
 * responder moves to the heap for the call and on_launched takes it back.
 */
#include "shell/opener.gtk.h"

#include <gio/gio.h>
#include <memory>

#include "glib/glib_handle.h"
#include "shell/permissions.h"

namespace hearthkin {

namespace {

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Taking ownership first frees the responder whichever way the callback returns.
  std::unique_ptr<Responder> done(static_cast<Responder*>(data));
  GErrorHandle error;
  if (!g_app_info_launch_default_for_uri_finish(result, out_param(error))) {
    // The fixed text covers a failure that set no error.
    std::string text = error != nullptr ? error->message : "the URL could not be opened";
    (*done)(fail(std::move(text)));
    return;
  }
  (*done)(JsonValue(nullptr));
}

}  // namespace

void open_url(const std::string& url, Responder done) {
  if (!opener_url_allowed(url)) {
    done(fail("opening " + url +
              " is not allowed: only http, https, mailto and tel URLs may be opened"));
    return;
  }
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched,
                                          new Responder(std::move(done)));
}

}  // namespace hearthkin
