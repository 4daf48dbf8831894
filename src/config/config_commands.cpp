/*
 * Reads and saves the configuration record for the command table. save_config writes the file
 * before it touches the running record, so a failed write leaves the running record as it was.
 * hand_over_save_config does the same argument checks as run_save_config on the caller's thread,
 * then queues only the write on the config writer, whose answer reaches the page through the
 * invoke's own responder.
 */
#include "config/config_commands.h"

#include <memory>
#include <utility>

#include "commands/arguments.h"
#include "config/config_defaults.h"
#include "config/config_file.h"
#include "config/config_json.h"
#include "config/config_writer.h"
#include "core/app_error.h"

namespace hearthkin {

CommandAnswer get_config(AppState& state) {
  PerchlingConfig copy;
  {
    // The guard lives only in this block, so the lock is released before the text is built and
    // parsed.
    auto guard = state.config.lock();
    if (!guard)
      return fail(std::move(guard).error());
    copy = clone_config(**guard);
  }
  // Parsed from the compact text so that the answer has exactly its members and order.
  JsonValue answer = JsonValue::parse(serialize_config_compact(copy), nullptr, false);
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing.
  if (answer.is_discarded()) {
    return fail(error_message(AppError::json("the configuration is not valid UTF-8 text")));
  }
  return answer;
}

CommandAnswer save_config(const AppHandle& app, AppState& state, PerchlingConfig cfg) {
  auto saved = save_config_file(app, cfg);
  if (!saved)
    return fail(error_message(saved.error()));
  // The lock is taken only after the file is on disk, so a failed write returns without changing
  // the running record.
  auto guard = state.config.lock();
  if (!guard)
    return fail(std::move(guard).error());
  **guard = std::move(cfg);
  return JsonValue(nullptr);
}

CommandAnswer run_get_config(const Invoke& invoke, CommandContext& ctx) {
  auto state = state_argument(ctx, invoke.command);
  if (!state)
    return fail(std::move(state).error());
  return get_config(**state);
}

CommandAnswer run_save_config(const Invoke& invoke, CommandContext& ctx) {
  auto state = state_argument(ctx, invoke.command);
  if (!state)
    return fail(std::move(state).error());
  ArgReader args(invoke.command, invoke.payload);
  auto value = args.value("cfg");
  if (!value)
    return fail(std::move(value).error());
  // The reader's message is wrapped by args.error so that the answer names the `cfg` argument.
  auto cfg = parse_config_argument(**value);
  if (!cfg)
    return fail(args.error("cfg", cfg.error().text()));
  return save_config(*ctx.app, **state, std::move(cfg).value());
}

void hand_over_save_config(Invoke invoke, CommandContext& ctx) {
  // With no writer, the whole command runs and answers here, on the calling thread.
  if (ctx.config_writer == nullptr) {
    invoke.respond(run_save_config(invoke, ctx));
    return;
  }
  auto state = state_argument(ctx, invoke.command);
  if (!state) {
    invoke.respond(fail(std::move(state).error()));
    return;
  }
  ArgReader args(invoke.command, invoke.payload);
  auto value = args.value("cfg");
  if (!value) {
    invoke.respond(fail(std::move(value).error()));
    return;
  }
  auto cfg = parse_config_argument(**value);
  if (!cfg) {
    invoke.respond(fail(args.error("cfg", cfg.error().text())));
    return;
  }
  const AppHandle* app = ctx.app;
  AppState* target = *state;
  // The record is held through a shared_ptr so that the lambda stays copyable for std::function
  // while still moving the record into save_config. `app` and `target` are raw pointers, so the
  // handle and the state must outlive the queued job.
  auto job = [app, target, record = std::make_shared<PerchlingConfig>(std::move(cfg).value())] {
    return save_config(*app, *target, std::move(*record));
  };
  // The responder is copied because the writer keeps one copy and the failure branch below still
  // needs it.
  auto respond = invoke.respond;
  auto submitted = ctx.config_writer->submit(std::move(job), respond);
  // If the writer cannot start its thread, the caller still gets exactly one answer, prefixed with
  // the command name.
  if (!submitted) {
    respond(fail("command save_config could not be started: " + submitted.error()));
  }
}

}  // namespace hearthkin
