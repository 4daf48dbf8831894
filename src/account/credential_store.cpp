/*
 * Builds the one credential entry for the chat-proxy credentials from fixed service and user
 * names. It fails with ShellPath if any field is empty, not valid UTF-8, or holds a NUL.
 */
#include "account/credential_store.h"

#include "core/app_identity.h"
#include "core/unicode_text.h"

namespace hearthkin {

namespace {

constexpr const char* kService = "hearthkin";
constexpr const char* kUser = "proxy_credentials";

bool fits_store(std::string_view field) {
  return !field.empty() && is_valid_utf8(field) && field.find('\0') == std::string_view::npos;
}

}  // namespace

AppResult<CredentialEntry> credential_entry() {
  CredentialEntry entry;
  entry.service = kService;
  entry.user = kUser;
  // The target joins user and service with a dot, giving "proxy_credentials.hearthkin".
  entry.target = entry.user + "." + entry.service;
  entry.label = std::string(kProductName) + " " + kVersion + " for service '" + entry.service +
                "', user '" + entry.user + "'";
  for (const std::string* field : {&entry.target, &entry.service, &entry.user, &entry.label}) {
    if (!fits_store(*field)) {
      return fail(AppError::shell_path("Platform secure storage failure: invalid entry field"));
    }
  }
  return entry;
}

}  // namespace hearthkin
