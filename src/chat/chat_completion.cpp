/*
 * Sends one chat-completion request and reduces the reply to the text of its first choice. The
 * request is compact JSON with a JSON content type and the single authorization chosen by
 * authorization_for; the reply goes through the status check, the body read and strict parsing,
 * and any failure ends the chain.
 */
#include "chat/chat_completion.h"

#include "account/proxy_address.h"
#include "chat/chat_response.h"
#include "core/unicode_text.h"
#include "net/http_client.h"

namespace hearthkin {

namespace {

constexpr std::string_view kChatPath = "/v1/chat/completions";

HttpAuthorization authorization_for(std::string_view key,
                                    const std::optional<ProxyCredentials>& credentials) {
  // Stored credentials win over any key, so a caller passing both sends Basic authorization only.
  if (credentials) {
    return BasicAuth{credentials->account_id, credentials->password};
  }
  if (!is_blank(key)) {
    return BearerAuth{std::string(key)};
  }
  return std::monostate{};
}

}  // namespace

AppResult<std::string> post_chat_completion(const HttpClient& client, std::string_view base,
                                            std::string_view key,
                                            const std::optional<ProxyCredentials>& credentials,
                                            const ChatCompletionsRequest& request) {
  HttpRequest post;
  post.url = proxy_endpoint_url(base, kChatPath);
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = chat_request_json(request);
  post.authorization = authorization_for(key, credentials);

  return client.post(post)
      .transform_error(to_app_error)
      .and_then([](HttpResponse reply) -> AppResult<std::string> {
        if (!reply.success()) {
          return fail(status_error(reply));
        }
        return received_body(std::move(reply)).transform_error(to_app_error);
      })
      .and_then([](const std::string& body) -> AppResult<std::string> {
        auto parsed = parse_chat_response(body);
        if (!parsed) {
          // Parse details are dropped; every malformed body gives the same decode error.
          return fail(to_app_error(HttpError::decode()));
        }
        // An empty choices list is not an error: the turn gets an empty text.
        if (parsed->choices.empty()) {
          return std::string();
        }
        return std::move(parsed->choices.front().message.content);
      });
}

}  // namespace hearthkin
