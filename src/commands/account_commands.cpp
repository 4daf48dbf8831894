#include "commands/account_commands.h"

#include <utility>

#include "account/proxy_address.h"
#include "account/proxy_call.h"
#include "account/proxy_credentials.h"
#include "account/proxy_replies.h"
#include "account/proxy_validation.h"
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

bool usable_input(const std::string& account_id, const std::string& password) {
  return !is_blank(account_id) && !password.empty();
}

CommandAnswer answer_error(const AppError& error) {
  return fail(error_message(error));
}

HttpRequest json_post(std::string url, std::string body) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

}  // namespace

CommandAnswer proxy_set_credentials(CredentialStore& store, const std::string& account_id,
                                    const std::string& password) {
  if (!usable_input(account_id, password)) {
    return fail(std::string(kCredentialsRequired));
  }
  auto stored = store_proxy_credentials(store, ProxyCredentials{account_id, password});
  if (!stored) {
    return answer_error(stored.error());
  }
  return JsonValue(nullptr);
}

CommandAnswer proxy_clear_credentials(CredentialStore& store) {
  auto removed = delete_proxy_credentials(store);
  if (!removed) {
    return answer_error(removed.error());
  }
  return JsonValue(nullptr);
}

CommandAnswer proxy_get_account_status(CredentialStore& store) {
  auto credentials = load_proxy_credentials(store);
  if (!credentials) {
    return answer_error(credentials.error());
  }
  JsonValue status = JsonValue::object();
  status["has_credentials"] = credentials->has_value();
  if (credentials->has_value()) {
    status["account_id"] = (*credentials)->account_id;
  } else {
    status["account_id"] = nullptr;
  }
  return status;
}

CommandAnswer proxy_validate_stored(AppState& state, CredentialStore& store) {
  auto cfg = config_snapshot(state);
  if (!cfg) {
    return fail(std::move(cfg).error());
  }
  const std::string base = proxy_base_url(*cfg);
  auto credentials = load_proxy_credentials(store);
  if (!credentials) {
    return answer_error(credentials.error());
  }
  if (!credentials->has_value() || !state.http_client) {
    return JsonValue(false);
  }
  auto valid = validate_proxy_credentials(*state.http_client, base, **credentials);
  return JsonValue(valid.ok());
}

CommandAnswer proxy_login_with_validation(AppState& state, CredentialStore& store,
                                          const std::string& account_id,
                                          const std::string& password) {
  if (!usable_input(account_id, password)) {
    return fail(std::string(kCredentialsRequired));
  }
  auto cfg = config_snapshot(state);
  if (!cfg) {
    return fail(std::move(cfg).error());
  }
  if (!state.http_client) {
    return fail(std::string(kNoClient));
  }
  const ProxyCredentials credentials{account_id, password};
  auto valid = validate_proxy_credentials(*state.http_client, proxy_base_url(*cfg), credentials);
  if (!valid) {
    return answer_error(valid.error());
  }
  auto stored = store_proxy_credentials(store, credentials);
  if (!stored) {
    return answer_error(stored.error());
  }
  return JsonValue(nullptr);
}

CommandAnswer proxy_auth_request(AppState& state, const std::string& email) {
  auto cfg = config_snapshot(state);
  if (!cfg) {
    return fail(std::move(cfg).error());
  }
  if (!state.http_client) {
    return fail(std::string(kNoClient));
  }
  JsonWriter body;
  body.begin_object().key("email").string(email).end_object();
  auto reply =
      post_to_proxy(*state.http_client,
                    json_post(proxy_endpoint_url(proxy_base_url(*cfg), kRequestPath), body.take()));
  if (!reply) {
    return answer_error(reply.error());
  }
  return JsonValue(nullptr);
}

CommandAnswer proxy_auth_verify_and_store(AppState& state, CredentialStore& store,
                                          const std::string& email, const std::string& code,
                                          const std::string& password) {
  auto cfg = config_snapshot(state);
  if (!cfg) {
    return fail(std::move(cfg).error());
  }
  if (!state.http_client) {
    return fail(std::string(kNoClient));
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
  HttpRequest request =
      json_post(proxy_endpoint_url(proxy_base_url(*cfg), kVerifyPath), body.take());
  request.carries_secret = true;
  auto reply = post_to_proxy(*state.http_client, request);
  if (!reply) {
    return answer_error(reply.error());
  }
  auto text = reply_body(std::move(reply).value());
  if (!text) {
    return answer_error(text.error());
  }
  auto parsed = parse_verify_response(*text);
  if (!parsed) {
    return answer_error(to_app_error(HttpError::decode()));
  }
  if (!parsed->ok) {
    return answer_error(AppError::shell_path(kVerifyFailed));
  }
  auto stored = store_proxy_credentials(store, ProxyCredentials{parsed->accountId, password});
  if (!stored) {
    return answer_error(stored.error());
  }
  return JsonValue(parsed->accountId);
}

}  // namespace hearthkin
