#include "shell/scheme.webkit.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "glib/glib_handle.h"
#include "shell/asset_server.h"
#include "shell/main_loop_post.h"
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

using RequestHandle = GObjectHandle<WebKitURISchemeRequest>;

void send(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, int status,
          const std::string& content_type, bool cross_origin) {
  GObjectHandle<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  if (cross_origin) {
    // Local files are fetched from the page's origin, which is another scheme.
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", page_origin().c_str());
  }
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_body(WebKitURISchemeRequest* request, Answer answer) {
  auto* body = new std::string(std::move(answer.body));
  GBytesHandle bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body));
  GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  send(request, stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get())), answer.status,
       answer.content_type, answer.cross_origin);
}

// A local-file request between its reading on a worker and its answer on the main thread.
struct PendingFile {
  RequestHandle request;
  Answer answer;
  // Set for a file that is served: its bytes are streamed from the descriptor.
  int fd = -1;
  std::uint64_t size = 0;

  explicit PendingFile(RequestHandle taken) : request(std::move(taken)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }

  void finish() {
    if (fd < 0) {
      finish_with_body(request.get(), std::move(answer));
      return;
    }
    // The stream closes the descriptor.
    GObjectHandle<GInputStream> stream(g_unix_input_stream_new(std::exchange(fd, -1), TRUE));
    send(request.get(), stream.get(), static_cast<gint64>(size), 200, answer.content_type, true);
  }
};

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
    GErrorHandle error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  finish_with_body(request, {200, std::move(served->content_type), std::move(served->body), false});
}

void SchemeServer::serve_local_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<SchemeServer*>(data);
  std::string path = local_file_path_from_uri(webkit_uri_scheme_request_get_uri(request));
  // Model files can be large: read them off the main thread and answer back on it.
  // The worker hands the request on and keeps no reference: WebKit objects are released on
  // the main thread only.
  auto* pending = new PendingFile(ref_object(request));
  const LocalFileScope* scope = &self->scope_;
  auto started = self->runtime_.spawn([pending, scope, path] {
    open_local_file(*scope, path, *pending);
    post_to_main_loop([owned = std::unique_ptr<PendingFile>(pending)] { owned->finish(); });
  });
  if (!started) {
    std::unique_ptr<PendingFile> owned(pending);
    owned->answer = {500, "text/plain", "file cannot be read: " + started.error() + "\n", true};
    owned->finish();
  }
}

}  // namespace hearthkin
