#include "app/build_app_state.h"

#include "config/config_file.h"
#include "net/http_client.h"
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
  // Without a client no request could ever be made, so its failure stops start-up too.
  auto client = HttpClient::create();
  if (!client) {
    return fail(AppError::http("the HTTP client could not be created: " + client.error()));
  }
  return std::make_unique<AppState>(std::move(config).value(), std::move(store).value(),
                                    std::move(client).value());
}

}  // namespace hearthkin
