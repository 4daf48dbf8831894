#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "net/http_error.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace hearthkin {

// The one client behind every outgoing request, created at set-up and used from many
// threads at once. DNS answers and TLS sessions are shared between requests; idle
// connections are kept for reuse. The only limits are a 15 s connect time-out and an
// abort when less than 1 byte/s arrives for 120 s, each reported as the client's error.
class HttpClient {
 public:
  // Fails with the library's reason when the shared state cannot be set up.
  static Result<std::shared_ptr<HttpClient>, std::string> create();

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Checks that the address is absolute http(s) before anything is sent. A reply of any
  // status is a response; no reply, or a reply the client cannot take in, is an HttpError.
  // A request that went out and had no reply is never sent again, on any connection.
  Result<HttpResponse, HttpError> post(const HttpRequest& request) const;

 private:
  struct Shared;
  explicit HttpClient(std::unique_ptr<Shared> shared);

  std::unique_ptr<Shared> shared_;
};

}  // namespace hearthkin
