/*
 * Parses the JSON replies of the /auth/verify and /auth/validate calls into their records. Each
 * parser builds its reader once, on its first call, and reuses it; a missing `ok` or `accountId`
 * fails the parse.
 */
#include "account/proxy_replies.h"

#include "json/record_reader.h"

namespace hearthkin {

Result<VerifyResponse, JsonError> parse_verify_response(std::string_view body) {
  static const JsonReader<VerifyResponse> reader = record_reader<VerifyResponse>(
      "VerifyResponse", {required_member("ok", &VerifyResponse::ok),
                         required_member("accountId", &VerifyResponse::accountId)});
  return read_json_text(body, reader);
}

Result<ValidateResponse, JsonError> parse_validate_response(std::string_view body) {
  static const JsonReader<ValidateResponse> reader = record_reader<ValidateResponse>(
      "ValidateResponse", {required_member("ok", &ValidateResponse::ok),
                           required_member("accountId", &ValidateResponse::accountId)});
  return read_json_text(body, reader);
}

}  // namespace hearthkin
