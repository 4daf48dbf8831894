#pragma once

#include <chrono>
#include <string>

#include "core/app_error.h"

namespace hearthkin {

// RFC 3339 text in UTC ending in "Z". The fraction of a second appears only when
// it is not zero, with trailing zeros dropped; the clock's 100-ns steps are kept.
// Fails (ShellPath) for a year outside 0..9999.
AppResult<std::string> rfc3339_utc(std::chrono::system_clock::time_point when);

AppResult<std::string> rfc3339_utc_now();

}  // namespace hearthkin
