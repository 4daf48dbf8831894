/*
 * Implements the account commands of the chat-proxy service: storing, clearing and reporting
 * credentials, validating them, and the email request and verify steps. Calls that reach the
 * service take a configuration snapshot and the shared HTTP client through proxy_target, so the
 * configuration lock is released before any request. Credentials reach the store after a service
 * check only through validation success or a verify reply with `ok` true; proxy_set_credentials
 * stores them unchecked.
 */
#include "commands/account_commands.h"

#include <optional>
#include <utility>

#include "account/proxy_address.h"
#include "account/proxy_call.h"
#include "account/proxy_credentials.h"
#include "account/proxy_replies.h"
#include "account/proxy_validation.h"
#include "commands/command_row.h"
#include "core/unicode_text.h"
#include "json/json_writer.h"
#include "net/http_client.h"

namespace hearthkin {

namespace {

constexpr const char* kCredentialsRequired = "account_id/password required";
constexpr const char* kVerifyFailed = "verify failed";
constexpr const char* kNoClient = "http error: no HTTP client";
constexpr const char* kRequestPath = "/auth/request";
constexpr const char* kVerifyPath = "/auth/verify";

// Same rule as is_usable, checked on the input so a blank account id is refused before any store
// write or request.
bool usable_input(const std::string& account_id, const std::string& password) {
  return !is_blank(account_id) && !password.empty();
}

HttpRequest json_post(std::string url, std::string body) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

// What a call to the chat-proxy service needs of the state: the client and the address.
struct ProxyTarget {
  HttpClient& client;
  std::string base_url;
};

// Snapshot first: a poisoned config lock fails before the client is checked.
Result<ProxyTarget, std::string> proxy_target(AppState& state) {
  auto cfg = config_snapshot(state);
  if (!cfg) {
    return fail(std::move(cfg).error());
  }
  // A missing client is an error here, while proxy_validate_stored answers false for it instead.
  if (!state.http_client) {
    return fail(std::string(kNoClient));
  }
  return ProxyTarget{*state.http_client, proxy_base_url(*cfg)};
}

}  // namespace

CommandAnswer proxy_set_credentials(CredentialStore& store, const std::string& account_id,
                                    const std::string& password) {
  if (!usable_input(account_id, password)) {
    return fail(std::string(kCredentialsRequired));
  }
  // Stored without asking the service; proxy_login_with_validation is the checked path.
  return answer_of(store_proxy_credentials(store, ProxyCredentials{account_id, password}));
}

CommandAnswer proxy_clear_credentials(CredentialStore& store) {
  return answer_of(delete_proxy_credentials(store));
}

// Answers {"has_credentials":true,"account_id":...} or, with none stored, false and a null account
// id; a store or parse failure stays an error.
CommandAnswer proxy_get_account_status(CredentialStore& store) {
  return answer_of(load_proxy_credentials(store).transform(
      [](const std::optional<ProxyCredentials>& credentials) {
        JsonValue status = JsonValue::object();
        status["has_credentials"] = credentials.has_value();
        if (credentials) {
          status["account_id"] = credentials->account_id;
        } else {
          status["account_id"] = nullptr;
        }
        return status;
      }));
}

CommandAnswer proxy_validate_stored(AppState& state, CredentialStore& store) {
  auto cfg = config_snapshot(state);
  if (!cfg) {
    return fail(std::move(cfg).error());
  }
  // The base is computed from the snapshot, so the config lock is not held during validation.
  const std::string base = proxy_base_url(*cfg);
  return answer_of(load_proxy_credentials(store).transform(
      [&](const std::optional<ProxyCredentials>& credentials) {
        // No credentials, no client and every validation failure, network ones included, answer
        // false; only a failed snapshot or load is an error.
        if (!credentials || !state.http_client) {
          return false;
        }
        return validate_proxy_credentials(*state.http_client, base, *credentials).ok();
      }));
}

CommandAnswer proxy_login_with_validation(AppState& state, CredentialStore& store,
                                          const std::string& account_id,
                                          const std::string& password) {
  if (!usable_input(account_id, password)) {
    return fail(std::string(kCredentialsRequired));
  }
  auto target = proxy_target(state);
  if (!target) {
    return fail(std::move(target).error());
  }
  const ProxyCredentials credentials{account_id, password};
  // Stores only when validation succeeds, so a rejected login leaves any earlier stored
  // credentials in place.
  return answer_of(
      validate_proxy_credentials(target->client, target->base_url, credentials).and_then([&] {
        return store_proxy_credentials(store, credentials);
      }));
}

CommandAnswer proxy_auth_request(AppState& state, const std::string& email) {
  auto target = proxy_target(state);
  if (!target) {
    return fail(std::move(target).error());
  }
  JsonWriter body;
  body.begin_object().key("email").string(email).end_object();
  // Any 2xx reply is success and its body is never read.
  return answer_of(
      post_to_proxy(target->client,
                    json_post(proxy_endpoint_url(target->base_url, kRequestPath), body.take()))
          .transform([](const HttpResponse&) {}));
}

CommandAnswer proxy_auth_verify_and_store(AppState& state, CredentialStore& store,
                                          const std::string& email, const std::string& code,
                                          const std::string& password) {
  auto target = proxy_target(state);
  if (!target) {
    return fail(std::move(target).error());
  }
  JsonWriter body;
  body.begin_object()
      .key("code")
      .string(code)
      .key("email")
      .string(email)
      .key("password")
      .string(password)
      .end_object();
  HttpRequest request = json_post(proxy_endpoint_url(target->base_url, kVerifyPath), body.take());
  // Marks the request as carrying a secret, since the password is in its body.
  request.carries_secret = true;
  return answer_of(post_to_proxy(target->client, request)
                       .and_then([](HttpResponse reply) { return reply_body(std::move(reply)); })
                       .and_then([&](const std::string& text) -> AppResult<std::string> {
                         auto parsed = parse_verify_response(text);
                         if (!parsed) {
                           return fail(to_app_error(HttpError::decode()));
                         }
                         if (!parsed->ok) {
                           return fail(AppError::shell_path(kVerifyFailed));
                         }
                         // The stored account id is the one the service returns, not the email,
                         // and it is also the command's answer.
                         return store_proxy_credentials(
                                    store, ProxyCredentials{parsed->accountId, password})
                             .transform([&] { return parsed->accountId; });
                       }));
}

}  // namespace hearthkin
