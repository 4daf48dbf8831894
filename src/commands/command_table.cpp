#include "commands/command_table.h"

#include <array>
#include <exception>
#include <memory>

#include "account/account_commands.h"
#include "chat/chat_command.h"
#include "commands/window_commands.h"
#include "config/config_commands.h"
#include "core/async_runtime.h"
#include "speech/speech_commands.h"
#include "transcribe/transcribe_commands.h"

namespace hearthkin {

namespace {

constexpr std::array kRows{
    CommandRow{"get_config", CommandKind::Sync, run_get_config},
    CommandRow{"save_config", CommandKind::HandedOver, run_save_config, hand_over_save_config},
    CommandRow{"set_always_on_top", CommandKind::Sync, run_set_always_on_top},
    CommandRow{"set_always_on_bottom", CommandKind::Sync, run_set_always_on_bottom},
    CommandRow{"proxy_set_credentials", CommandKind::Sync, run_proxy_set_credentials},
    CommandRow{"proxy_clear_credentials", CommandKind::Sync, run_proxy_clear_credentials},
    CommandRow{"proxy_get_account_status", CommandKind::Sync, run_proxy_get_account_status},
    CommandRow{"proxy_validate_stored", CommandKind::Async, run_proxy_validate_stored},
    CommandRow{"proxy_login_with_validation", CommandKind::Async, run_proxy_login_with_validation},
    CommandRow{"proxy_auth_request", CommandKind::Async, run_proxy_auth_request},
    CommandRow{"proxy_auth_verify_and_store", CommandKind::Async, run_proxy_auth_verify_and_store},
    CommandRow{"speak_text", CommandKind::Sync, run_speak_text},
    CommandRow{"stop_speaking", CommandKind::Sync, run_stop_speaking},
    CommandRow{"generate_tts_audio", CommandKind::Async, run_generate_tts_audio},
    CommandRow{"transcribe_audio", CommandKind::Async, run_transcribe_audio},
    CommandRow{"send_text_message", CommandKind::Async, run_send_text_message},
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
