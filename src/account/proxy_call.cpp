/*
 * Wraps chat-proxy calls: post_to_proxy turns transport failures and non-success statuses into app
 * errors, and reply_body reads the body of a reply that passed that check.
 */
#include "account/proxy_call.h"

namespace hearthkin {

AppResult<HttpResponse> post_to_proxy(const HttpClient& client, const HttpRequest& request) {
  return client.post(request)
      .transform_error(to_app_error)
      .and_then([](HttpResponse reply) -> AppResult<HttpResponse> {
        if (!reply.success()) {
          return fail(status_error(reply));
        }
        return reply;
      });
}

AppResult<std::string> reply_body(HttpResponse&& response) {
  return received_body(std::move(response)).transform_error(to_app_error);
}

}  // namespace hearthkin
