#pragma once

#include "proxy/accounts/account_service.h"

namespace hearthkin::proxy {

// The clock of the service's days, code lifetimes and hourly counts: the system clock.
// The tests' build of the program links a clock of its own here, one they can move
// across midnight.
AccountService::Clock service_clock(char** environment);

}  // namespace hearthkin::proxy
