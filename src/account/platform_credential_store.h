#pragma once

#include <memory>

#include "account/credential_store.h"

namespace hearthkin {

// The OS credential store of this platform (the Secret Service's default collection on
// Linux). The object holds no state of its own, so one may be made for every call.
std::unique_ptr<CredentialStore> platform_credential_store();

}  // namespace hearthkin
