#pragma once

#include <string>

#include "account/credential_store.h"
#include "app/app_state.h"
#include "commands/invoke.h"

namespace hearthkin {

// The seven account commands. They take the credential store, so that tests can give them
// one of their own; the command table lends them the platform's.

CommandAnswer proxy_set_credentials(CredentialStore& store, const std::string& account_id,
                                    const std::string& password);
CommandAnswer proxy_clear_credentials(CredentialStore& store);
// {"has_credentials":bool,"account_id":text or null}; the password is not passed on.
CommandAnswer proxy_get_account_status(CredentialStore& store);
// true only when the stored credentials validate; every validation failure is false.
CommandAnswer proxy_validate_stored(AppState& state, CredentialStore& store);
CommandAnswer proxy_login_with_validation(AppState& state, CredentialStore& store,
                                          const std::string& account_id,
                                          const std::string& password);
CommandAnswer proxy_auth_request(AppState& state, const std::string& email);
// The new account id as a JSON string, stored with the password.
CommandAnswer proxy_auth_verify_and_store(AppState& state, CredentialStore& store,
                                          const std::string& email, const std::string& code,
                                          const std::string& password);

}  // namespace hearthkin
