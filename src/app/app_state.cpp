/*
 * Copies the configuration while the guard lives; a poisoned lock answers its message string
 * instead.
 */
#include "app/app_state.h"

#include "config/config_defaults.h"

namespace hearthkin {

Result<PerchlingConfig, std::string> config_snapshot(AppState& state) {
  auto guard = state.config.lock();
  if (!guard) {
    return fail(std::move(guard).error());
  }
  return clone_config(**guard);
}

}  // namespace hearthkin
