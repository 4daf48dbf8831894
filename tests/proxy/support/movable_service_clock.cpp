// The service clock of the tests' build of hearthkin-proxy: the system clock shifted by
// the whole seconds written in the file that HEARTHKIN_PROXY_TEST_CLOCK_SHIFT_FILE names,
// read again at every use, so that a test can move a running service across midnight.
// Time goes on as usual between moves. No file, or no number in it, is no shift.
#include <cstring>
#include <fstream>
#include <string>

#include "proxy/service/service_clock.h"

namespace hearthkin::proxy {

AccountService::Clock service_clock(char** environment) {
  const char* name = "HEARTHKIN_PROXY_TEST_CLOCK_SHIFT_FILE=";
  std::string path;
  for (char** entry = environment; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, std::strlen(name)) == 0)
      path = *entry + std::strlen(name);
  }
  if (path.empty())
    return std::chrono::system_clock::now;
  return [path]() {
    long long shift = 0;
    std::ifstream file(path);
    if (!(file >> shift))
      shift = 0;
    return std::chrono::system_clock::now() + std::chrono::seconds(shift);
  };
}

}  // namespace hearthkin::proxy
