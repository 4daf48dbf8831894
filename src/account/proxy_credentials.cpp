/*
 * Keeps the chat-proxy credentials as one JSON secret in a credential store. Loading reads the
 * entry's secret, rejects text that is not UTF-8, parses it and turns an unusable record into
 * none; storing serializes the record, refuses it when its UTF-16 size passes kSecretLimitBytes
 * and writes it whole. Loading, storing and deleting each resolve the credential entry first, and
 * a failure there stops the call before the store is touched. The overloads without a store use
 * the platform's store.
 */
#include "account/proxy_credentials.h"

#include <cstdint>
#include <string>

#include "account/platform_credential_store.h"
#include "core/unicode_text.h"
#include "json/json_writer.h"
#include "json/record_reader.h"

namespace hearthkin {

namespace {

constexpr const char* kNotUtf8 = "Password cannot be UTF-8 encoded";

// Two bytes per UTF-16 code unit; characters beyond the Basic Multilingual Plane take two.
std::size_t utf16_bytes(std::string_view utf8) {
  // Counts units from lead bytes only: continuation bytes (10xxxxxx) are skipped, and a lead of
  // 0xf0 or above adds two. For "aé😀" that is 1 + 1 + 2 = 4 units, so 8 bytes.
  std::size_t units = 0;
  for (char ch : utf8) {
    auto byte = static_cast<std::uint8_t>(ch);
    if ((byte & 0xc0) != 0x80) {
      units += byte >= 0xf0 ? 2 : 1;
    }
  }
  return units * 2;
}

std::string too_long_text() {
  return "Attribute 'password' is longer than platform limit of " +
         std::to_string(kSecretLimitBytes) + " chars";
}

// The credentials in a stored secret; none when nothing or nothing usable is stored.
AppResult<std::optional<ProxyCredentials>> credentials_from_secret(
    const std::optional<std::string>& secret) {
  if (!secret.has_value()) {
    return std::optional<ProxyCredentials>{};
  }
  if (!is_valid_utf8(*secret)) {
    // A secret that is not UTF-8 fails rather than counting as no credentials.
    return fail(AppError::shell_path(kNotUtf8));
  }
  return parse_proxy_credentials(*secret)
      .transform_error([](const JsonError& error) { return AppError::json(error.text()); })
      .transform([](ProxyCredentials record) -> std::optional<ProxyCredentials> {
        // A record that parses but fails is_usable, such as one with a blank account id, loads as
        // none, not as an error.
        if (!is_usable(record)) {
          return std::nullopt;
        }
        return record;
      });
}

// The text to store, refused when the platform's secret store could not hold it.
AppResult<std::string> secret_text(const ProxyCredentials& credentials) {
  return serialize_proxy_credentials(credentials)
      .and_then([](std::string text) -> AppResult<std::string> {
        // The size is checked on the serialized JSON, keys and quotes included, not on the
        // password alone.
        if (utf16_bytes(text) > kSecretLimitBytes) {
          return fail(AppError::shell_path(too_long_text()));
        }
        return text;
      });
}

}  // namespace

AppResult<std::optional<ProxyCredentials>> load_proxy_credentials(CredentialStore& store) {
  return credential_entry()
      .and_then([&](const CredentialEntry& entry) { return store.read(entry); })
      .and_then(credentials_from_secret);
}

AppResult<std::optional<ProxyCredentials>> load_proxy_credentials() {
  return load_proxy_credentials(*platform_credential_store());
}

AppResult<void> store_proxy_credentials(CredentialStore& store,
                                        const ProxyCredentials& credentials) {
  // The entry is resolved before serializing, so an entry failure wins over a too-long secret.
  auto entry = credential_entry();
  if (!entry) {
    return fail(std::move(entry).error());
  }
  return secret_text(credentials).and_then([&](const std::string& text) {
    return store.write(*entry, text);
  });
}

AppResult<void> store_proxy_credentials(const ProxyCredentials& credentials) {
  return store_proxy_credentials(*platform_credential_store(), credentials);
}

AppResult<void> delete_proxy_credentials(CredentialStore& store) {
  return credential_entry().and_then(
      [&](const CredentialEntry& entry) { return store.remove(entry); });
}

bool is_usable(const ProxyCredentials& credentials) {
  return !is_blank(credentials.account_id) && !credentials.password.empty();
}

AppResult<std::string> serialize_proxy_credentials(const ProxyCredentials& credentials) {
  if (!is_valid_utf8(credentials.account_id) || !is_valid_utf8(credentials.password)) {
    return fail(AppError::json("the credentials are not valid UTF-8 text"));
  }
  JsonWriter writer;
  writer.begin_object()
      .key("account_id")
      .string(credentials.account_id)
      .key("password")
      .string(credentials.password)
      .end_object();
  return writer.take();
}

Result<ProxyCredentials, JsonError> parse_proxy_credentials(std::string_view text) {
  // Built once on first use and shared by every later call; both members are required.
  static const JsonReader<ProxyCredentials> reader = record_reader<ProxyCredentials>(
      "ProxyCredentials", {required_member("account_id", &ProxyCredentials::account_id),
                           required_member("password", &ProxyCredentials::password)});
  return read_json_text(text, reader);
}

}  // namespace hearthkin
