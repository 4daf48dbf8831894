#pragma once

#include <string>

#include "core/app_error.h"
#include "net/http_client.h"

namespace hearthkin {

// Sends one request to the chat-proxy service: no reply is `Http` with the client's text,
// a status outside 200..299 is `HttpStatus` with the first 1,200 characters of the body.
AppResult<HttpResponse> post_to_proxy(const HttpClient& client, const HttpRequest& request);

// The whole body of a successful reply, or `Http` when it could not be received.
AppResult<std::string> reply_body(HttpResponse&& response);

}  // namespace hearthkin
