#pragma once

#include <string_view>

namespace hearthkin::proxy {

// One line on stderr per answered request: time, method, path, status, milliseconds and
// the caller's account id ("-" when none). Nothing else of a request is written.
void log_request(std::string_view client, std::string_view method, std::string_view path,
                 int status, long long ms, std::string_view account_id);

}  // namespace hearthkin::proxy
