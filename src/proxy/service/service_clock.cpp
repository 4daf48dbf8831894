/*
 * Gives the account service the system clock, ignoring the environment.
 */
#include "proxy/service/service_clock.h"

namespace hearthkin::proxy {

AccountService::Clock service_clock(char** /*environment*/) {
  return std::chrono::system_clock::now;
}

}  // namespace hearthkin::proxy
