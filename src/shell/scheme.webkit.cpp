#include "shell/scheme.webkit.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdint>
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
  // Set for a file that is served: its bytes are streamed from the descriptor.
  int fd = -1;
  std::uint64_t size = 0;
};

void finish_streamed(WebKitURISchemeRequest* request, int fd, std::uint64_t size,
                     const std::string& content_type) {
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", page_origin().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean finish_file(gpointer data) {
  std::unique_ptr<PendingFile> pending(static_cast<PendingFile*>(data));
  if (pending->fd >= 0) {
    finish_streamed(pending->request, pending->fd, pending->size, pending->answer.content_type);
  } else {
    finish(pending->request, std::move(pending->answer));
  }
  g_object_unref(pending->request);
  return G_SOURCE_REMOVE;
}

// Only the start of a file decides its type when its name does not: whole model files
// are never read into memory.
constexpr std::size_t kSniffBytes = 4096;

std::string sniffed_content_type(const std::string& path, int fd, std::uint64_t size) {
  std::string head(kSniffBytes, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string type = content_type_for(path, head);
  // A cut in the middle of a character is not a sign of binary content.
  for (std::size_t drop = 1;
       type != "text/plain" && size > head.size() && drop <= 3 && drop <= head.size(); ++drop) {
    std::string shorter =
        content_type_for(path, std::string_view(head).substr(0, head.size() - drop));
    if (shorter == "text/plain") {
      type = shorter;
    }
  }
  return type;
}

void open_local_file(const LocalFileScope& scope, const std::string& path, PendingFile& pending) {
  auto file = scope.open(path);
  if (!file) {
    pending.answer = {refusal_status(file.error()), "text/plain", refusal_text(file.error()) + "\n",
                      true};
    return;
  }
  pending.answer.content_type = sniffed_content_type(path, file->fd(), file->size());
  pending.size = file->size();
  pending.fd = file->release();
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
    open_local_file(*scope, path, *pending);
    g_idle_add(finish_file, pending);
  });
  if (!started) {
    pending->answer = {500, "text/plain", "file cannot be read: " + started.error() + "\n", true};
    finish_file(pending);
  }
}

}  // namespace hearthkin
