#pragma once

#include <memory>

#include "app/app_state.h"
#include "core/app_error.h"
#include "core/app_handle.h"

namespace hearthkin {

// Loads the configuration, opens the store and creates the HTTP client, in that order;
// the first failure is answered and nothing after it runs.
AppResult<std::unique_ptr<AppState>> build_app_state(const AppHandle& app);

}  // namespace hearthkin
