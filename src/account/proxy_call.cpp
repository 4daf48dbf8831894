#include "account/proxy_call.h"

namespace hearthkin {

AppResult<HttpResponse> post_to_proxy(const HttpClient& client, const HttpRequest& request) {
  auto reply = client.post(request);
  if (!reply) {
    return fail(to_app_error(reply.error()));
  }
  if (!reply->success()) {
    return fail(status_error(*reply));
  }
  return std::move(reply).value();
}

AppResult<std::string> reply_body(HttpResponse&& response) {
  auto body = received_body(std::move(response));
  if (!body) {
    return fail(to_app_error(body.error()));
  }
  return std::move(body).value();
}

}  // namespace hearthkin
