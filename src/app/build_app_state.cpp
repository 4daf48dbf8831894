#include "app/build_app_state.h"

#include "config/config_file.h"
#include "store/conversation_store.h"

namespace hearthkin {

AppResult<std::unique_ptr<AppState>> build_app_state(const AppHandle& app) {
  auto config = load_config(app);
  if (!config) {
    return fail(std::move(config).error());
  }
  auto store = open_store(app);
  if (!store) {
    return fail(std::move(store).error());
  }
  return std::make_unique<AppState>(std::move(config).value(), std::move(store).value(), nullptr);
}

}  // namespace hearthkin
