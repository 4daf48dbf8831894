#pragma once

#include <span>
#include <string_view>

#include "commands/invoke.h"
#include "shell/main_window.gtk.h"

namespace hearthkin {

// One shell operation the page called: its name and arguments, the window it acts on, and the
// responder that takes its one answer.
struct OperationCall {
  std::string_view name;
  const InvokePayload& payload;
  MainWindow& window;
  Responder respond;
};

// The plug-in an operation belongs to; without it the operation is refused.
enum class OperationPlugin { None, Dialog, Opener };

// One row of the operation table: its name, its plug-in, and the function that reads its
// arguments and runs its body.
struct OperationRow {
  std::string_view name;
  OperationPlugin plugin;
  void (*run)(OperationCall& call);
};

std::span<const OperationRow> shell_operation_table();

// The row of an operation, or null when there is none.
const OperationRow* find_shell_operation(std::string_view name);

}  // namespace hearthkin
