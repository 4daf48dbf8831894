/*
 * Checks credentials against the chat-proxy service by posting to /auth/validate with them as
 * Basic authorization and no body set.
 */
#include "account/proxy_validation.h"

#include "account/proxy_address.h"
#include "account/proxy_call.h"
#include "account/proxy_replies.h"
#include "net/http_client.h"

namespace hearthkin {

namespace {
constexpr const char* kValidatePath = "/auth/validate";
constexpr const char* kInvalidCredentials = "invalid credentials";
}  // namespace

AppResult<void> validate_proxy_credentials(const HttpClient& client, std::string_view base,
                                           const ProxyCredentials& credentials) {
  HttpRequest request;
  request.url = proxy_endpoint_url(base, kValidatePath);
  request.authorization = BasicAuth{credentials.account_id, credentials.password};
  return post_to_proxy(client, request)
      .and_then(reply_body)
      .and_then([](const std::string& body) -> AppResult<void> {
        // A body that does not parse as the reply becomes the generic decode error, so the parse
        // message is not passed on.
        auto parsed = parse_validate_response(body);
        if (!parsed) {
          return fail(to_app_error(HttpError::decode()));
        }
        // Only a parsed `ok` of false is reported as invalid credentials; transport and status
        // failures keep their own errors.
        if (!parsed->ok) {
          return fail(AppError::shell_path(kInvalidCredentials));
        }
        return {};
      });
}

}  // namespace hearthkin
