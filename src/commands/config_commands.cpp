#include "commands/config_commands.h"

#include <memory>
#include <utility>

#include "commands/config_writer.h"
#include "config/config_file.h"
#include "core/app_error.h"

namespace hearthkin {

CommandAnswer get_config(AppState& state) {
  auto copy = config_snapshot(state);
  if (!copy) {
    return fail(std::move(copy).error());
  }
  // Parsed from the compact text so that the answer has exactly its members and order.
  JsonValue answer = JsonValue::parse(serialize_config_compact(*copy), nullptr, false);
  if (answer.is_discarded()) {
    return fail(error_message(AppError::json("the configuration is not valid UTF-8 text")));
  }
  return answer;
}

CommandAnswer save_config(const AppHandle& app, AppState& state, PerchlingConfig cfg) {
  auto saved = save_config_file(app, cfg);
  if (!saved) {
    return fail(error_message(saved.error()));
  }
  auto guard = state.config.lock();
  if (!guard) {
    return fail(std::move(guard).error());
  }
  **guard = std::move(cfg);
  return JsonValue(nullptr);
}

void hand_over_save_config(Responder respond, CommandContext& ctx, AppState& state,
                           PerchlingConfig cfg) {
  const AppHandle* app = ctx.app;
  if (ctx.config_writer == nullptr) {
    respond(save_config(*app, state, std::move(cfg)));
    return;
  }
  // The state lives until the process ends, so the job may hold on to it.
  AppState* target = &state;
  auto job = [app, target, record = std::make_shared<PerchlingConfig>(std::move(cfg))] {
    return save_config(*app, *target, std::move(*record));
  };
  auto submitted = ctx.config_writer->submit(std::move(job), respond);
  if (!submitted) {
    respond(fail("command save_config could not be started: " + submitted.error()));
  }
}

}  // namespace hearthkin
