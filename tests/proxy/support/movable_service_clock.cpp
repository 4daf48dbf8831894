// The service clock of the tests' build of hearthkin-proxy, as the file that
// HEARTHKIN_PROXY_TEST_CLOCK_SHIFT_FILE names says, read again at every use:
//   "<seconds>"       the system clock shifted by that many whole seconds; time goes on as
//                     usual between moves (a test moves a running service across midnight);
//   "at <seconds>"    the clock stands at that Unix second until the file changes, so that
//                     a rule in time sees none pass however long the machine takes.
// No file, or nothing of the above in it, is no shift.
#include <cstring>
#include <fstream>
#include <sstream>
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
    using std::chrono::system_clock;
    std::ifstream file(path);
    std::string first;
    long long seconds = 0;
    if (file >> first && first == "at")
      return file >> seconds ? system_clock::time_point(std::chrono::seconds(seconds))
                             : system_clock::now();
    if (!(std::istringstream(first) >> seconds))
      seconds = 0;
    return system_clock::now() + std::chrono::seconds(seconds);
  };
}

}  // namespace hearthkin::proxy
