// libFuzzer target: the stored credentials' reader must never crash or hang, and a record
// it reads must be written back to a text that reads as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/proxy_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto credentials = hearthkin::parse_proxy_credentials(text);
  if (!credentials) {
    return 0;
  }
  auto written = hearthkin::serialize_proxy_credentials(*credentials);
  if (!written) {
    return 0;  // refused by the writer (for instance too long for the store)
  }
  auto again = hearthkin::parse_proxy_credentials(*written);
  if (!again || again->account_id != credentials->account_id ||
      again->password != credentials->password) {
    __builtin_printf("proxy credentials: round trip broken\n");
    std::abort();
  }
  return 0;
}
