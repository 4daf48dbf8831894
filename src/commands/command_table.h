#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commands/invoke.h"

namespace hearthkin {

// Sync rows run on the calling (main) thread and answer there. Handed-over rows take their
// arguments there too, in call order, but give the invoke to the body, which answers
// when its work, done elsewhere, is complete.
enum class CommandKind { Sync, Async, HandedOver };

// One row of the command table: its name, where it runs, and the function that
// takes its arguments and runs its body.
struct CommandRow {
  std::string_view name;
  CommandKind kind;
  CommandAnswer (*run)(const Invoke& invoke, CommandContext& ctx);
  // For handed-over rows: answers through the invoke's responder, exactly once.
  void (*hand_over)(Invoke invoke, CommandContext& ctx) = nullptr;
};

std::span<const CommandRow> command_table();

// Routes one page command. Answers it (now, or later from a worker) and returns true,
// or returns false without answering when the name is not in the table.
bool invoke_handler(Invoke invoke, CommandContext& ctx);

// The routing itself, over any table.
bool route_invoke(std::span<const CommandRow> rows, Invoke invoke, CommandContext& ctx);

// The shell's answer for a name the handler did not take.
std::string command_not_found_text(std::string_view name);

}  // namespace hearthkin
