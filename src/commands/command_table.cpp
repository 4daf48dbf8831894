#include "commands/command_table.h"

#include <array>
#include <exception>
#include <memory>

#include "commands/account_commands.h"
#include "commands/chat_command.h"
#include "commands/command_row.h"
#include "commands/config_commands.h"
#include "commands/speech_commands.h"
#include "commands/transcribe_commands.h"
#include "commands/window_commands.h"
#include "core/async_runtime.h"

namespace hearthkin {

namespace {

// Each row: its name, where it runs, its body and the keys the body reads, in the order of
// its parameters; `state`, `app`, the window and the credential store are lent by type.
constexpr std::array kRows{
    sync_row<get_config>("get_config"),
    handed_over_row<hand_over_save_config, "cfg">("save_config"),
    sync_row<set_always_on_top, "on">("set_always_on_top"),
    sync_row<set_always_on_bottom, "on">("set_always_on_bottom"),
    sync_row<proxy_set_credentials, "accountId", "password">("proxy_set_credentials"),
    sync_row<proxy_clear_credentials>("proxy_clear_credentials"),
    sync_row<proxy_get_account_status>("proxy_get_account_status"),
    async_row<proxy_validate_stored>("proxy_validate_stored"),
    async_row<proxy_login_with_validation, "accountId", "password">("proxy_login_with_validation"),
    async_row<proxy_auth_request, "email">("proxy_auth_request"),
    async_row<proxy_auth_verify_and_store, "email", "code", "password">(
        "proxy_auth_verify_and_store"),
    sync_row<speak_text, "text">("speak_text"),
    sync_row<stop_speaking>("stop_speaking"),
    async_row<generate_tts_audio, "text", "emotion">("generate_tts_audio"),
    async_row<transcribe_audio, "req">("transcribe_audio"),
    async_row<send_text_message, "text">("send_text_message"),
};

// A body that throws still gets its one answer; a lock it held is poisoned on the way out.
CommandAnswer run_guarded(const CommandRow& row, const Invoke& invoke, CommandContext& ctx) {
  try {
    return row.run(invoke, ctx);
  } catch (const std::exception& e) {
    return fail("command " + std::string(row.name) + " failed unexpectedly: " + e.what());
  } catch (...) {
    return fail("command " + std::string(row.name) + " failed unexpectedly");
  }
}

}  // namespace

std::span<const CommandRow> command_table() {
  return kRows;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool invoke_handler(Invoke invoke, CommandContext& ctx) {
  return route_invoke(command_table(), std::move(invoke), ctx);
}

bool route_invoke(std::span<const CommandRow> rows, Invoke invoke, CommandContext& ctx) {
  const CommandRow* row = nullptr;
  for (const CommandRow& candidate : rows) {
    if (candidate.name == invoke.command) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    return false;
  }
  if (row->kind == CommandKind::HandedOver && row->hand_over != nullptr) {
    // The responder is kept aside: a body that throws before handing it on still answers.
    auto respond = invoke.respond;
    try {
      row->hand_over(std::move(invoke), ctx);
    } catch (const std::exception& e) {
      respond(fail("command " + std::string(row->name) + " failed unexpectedly: " + e.what()));
    } catch (...) {
      respond(fail("command " + std::string(row->name) + " failed unexpectedly"));
    }
    return true;
  }
  if (row->kind != CommandKind::Async) {
    invoke.respond(run_guarded(*row, invoke, ctx));
    return true;
  }
  auto task = std::make_shared<Invoke>(std::move(invoke));
  auto spawned =
      ctx.runtime->spawn([row, task, &ctx] { task->respond(run_guarded(*row, *task, ctx)); });
  if (!spawned) {
    task->respond(
        fail("command " + std::string(row->name) + " could not be started: " + spawned.error()));
  }
  return true;
}

}  // namespace hearthkin
