#include "shell/scheme.webkit.h"

#include <libsoup/soup.h>
#include <memory>
#include <string>

#include "shell/asset_server.h"
#include "shell/origins.h"
#include "shell/uri_text.h"

namespace hearthkin {

namespace {

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  bool cross_origin = false;
};

void free_string(gpointer data) {
  delete static_cast<std::string*>(data);
}

void finish(WebKitURISchemeRequest* request, Answer answer) {
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  if (answer.cross_origin) {
    // Local files are fetched from the page's origin, which is another scheme.
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", page_origin().c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

struct PendingFile {
  WebKitURISchemeRequest* request;
  Answer answer;
};

gboolean finish_file(gpointer data) {
  std::unique_ptr<PendingFile> pending(static_cast<PendingFile*>(data));
  finish(pending->request, std::move(pending->answer));
  g_object_unref(pending->request);
  return G_SOURCE_REMOVE;
}

Answer local_file_answer(const LocalFileScope& scope, const std::string& path) {
  auto bytes = scope.read(path);
  if (!bytes) {
    return {refusal_status(bytes.error()), "text/plain", refusal_text(bytes.error()) + "\n", true};
  }
  Answer answer{200, content_type_for(path, *bytes), std::move(bytes).value(), true};
  return answer;
}

}  // namespace

void SchemeServer::register_on(WebKitWebContext* context) {
  std::string page(kPageScheme);
  std::string files(kLocalFileScheme);
  webkit_web_context_register_uri_scheme(context, page.c_str(), serve_page, this, nullptr);
  webkit_web_context_register_uri_scheme(context, files.c_str(), serve_local_file, this, nullptr);
  // Secure, so the page is a secure context (the microphone needs one) and may fetch local
  // files without a mixed-content block; CORS-enabled, so fetch() works across the two.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const std::string& scheme : {page, files}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

void SchemeServer::serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<SchemeServer*>(data);
  auto served = serve_asset(self->assets_, uri_path(webkit_uri_scheme_request_get_uri(request)));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish(request, {200, std::move(served->content_type), std::move(served->body), false});
}

void SchemeServer::serve_local_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<SchemeServer*>(data);
  std::string path = local_file_path_from_uri(webkit_uri_scheme_request_get_uri(request));
  // Model files can be large: read them off the main thread and answer back on it.
  auto* pending = new PendingFile{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}};
  const LocalFileScope* scope = &self->scope_;
  auto started = self->runtime_.spawn([pending, scope, path] {
    pending->answer = local_file_answer(*scope, path);
    g_idle_add(finish_file, pending);
  });
  if (!started) {
    pending->answer = {500, "text/plain", "file cannot be read: " + started.error() + "\n", true};
    finish_file(pending);
  }
}

}  // namespace hearthkin
