#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "json/json_error.h"

namespace hearthkin {

// The reply of /auth/verify; both members are required, also when `ok` is false.
struct VerifyResponse {
  bool ok = false;
  std::string accountId;
};

// The reply of /auth/validate; `accountId` is read and not used.
struct ValidateResponse {
  bool ok = false;
  std::string accountId;
};

Result<VerifyResponse, JsonError> parse_verify_response(std::string_view body);
Result<ValidateResponse, JsonError> parse_validate_response(std::string_view body);

}  // namespace hearthkin
