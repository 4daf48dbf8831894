/*
 * Maps each shell operation name the page may call to a function that reads its argument, acts on
 * the main window, a dialog or the opener, and answers the call's responder. Each row also names
 * the plug-in its operation belongs to. Rows that take an argument are built from with_argument,
 * which pairs a reader with a body at compile time, so a malformed argument is answered as an
 * error before the body runs.
 */
#include "shell/shell_operations.gtk.h"

#include <array>
#include <string>
#include <utility>

#include "commands/arguments.h"
#include "shell/dialog_request.h"
#include "shell/dialogs.gtk.h"
#include "shell/opener.gtk.h"
#include "shell/permissions.h"

namespace hearthkin {

namespace {

// A reader takes the operation name and payload and answers the argument or an error text.
template <class Arg>
using ArgumentRead = Result<Arg, std::string> (*)(std::string_view operation,
                                                  const InvokePayload& payload);

// Reads the operation's argument and runs the body with it; a bad argument is the answer.
template <class Arg, ArgumentRead<Arg> Read, void (*Body)(OperationCall&, Arg)>
void with_argument(OperationCall& call) {
  auto argument = Read(call.name, call.payload);
  if (!argument) {
    call.respond(fail(std::move(argument).error()));
    return;
  }
  // The argument is moved in, so string and request bodies take it by value without a further
  // copy.
  Body(call, std::move(argument).value());
}

// Always-on-top and always-on-bottom both read their flag from the argument named value.
Result<bool, std::string> read_flag(std::string_view operation, const InvokePayload& payload) {
  return ArgReader(operation, payload).boolean("value");
}

Result<std::string, std::string> read_url(std::string_view operation,
                                          const InvokePayload& payload) {
  return ArgReader(operation, payload).string("url");
}

void answer_done(OperationCall& call, Result<void, std::string> done) {
  // Turns a window call's success into a null answer and its failure into its error text.
  call.respond(done ? CommandAnswer(JsonValue(nullptr)) : CommandAnswer(fail(done.error())));
}

void start_dragging(OperationCall& call) {
  call.window.start_dragging();
  call.respond(JsonValue(nullptr));
}

void close_window(OperationCall& call) {
  // Answer first: closing takes the view, and the page with it.
  call.respond(JsonValue(nullptr));
  call.window.close();
}

void toggle_maximize(OperationCall& call) {
  call.window.toggle_maximize();
  call.respond(JsonValue(nullptr));
}

void set_always_on_top(OperationCall& call, bool on) {
  answer_done(call, call.window.set_always_on_top(on));
}

void set_always_on_bottom(OperationCall& call, bool on) {
  answer_done(call, call.window.set_always_on_bottom(on));
}

void message_dialog(OperationCall& call, MessageDialogRequest request) {
  // The responder is moved on, so the dialog code, not this function, gives the one answer.
  show_message_dialog(call.window.gtk(), request, std::move(call.respond));
}

void confirm_dialog(OperationCall& call, MessageDialogRequest request) {
  show_confirm_dialog(call.window.gtk(), request, std::move(call.respond));
}

void open_dialog(OperationCall& call, OpenDialogRequest request) {
  show_open_dialog(call.window.gtk(), request, std::move(call.respond));
}

void open_url_operation(OperationCall& call, std::string url) {
  open_url(url, std::move(call.respond));
}

// Names are the same constants the permission set uses, so a row and its permission match by exact
// text.
constexpr std::array kRows{
    OperationRow{kOpStartDragging, OperationPlugin::None, start_dragging},
    OperationRow{kOpClose, OperationPlugin::None, close_window},
    OperationRow{kOpToggleMaximize, OperationPlugin::None, toggle_maximize},
    OperationRow{kOpSetAlwaysOnTop, OperationPlugin::None,
                 with_argument<bool, read_flag, set_always_on_top>},
    OperationRow{kOpSetAlwaysOnBottom, OperationPlugin::None,
                 with_argument<bool, read_flag, set_always_on_bottom>},
    OperationRow{kOpMessageDialog, OperationPlugin::Dialog,
                 with_argument<MessageDialogRequest, read_message_dialog_request, message_dialog>},
    OperationRow{kOpConfirmDialog, OperationPlugin::Dialog,
                 with_argument<MessageDialogRequest, read_message_dialog_request, confirm_dialog>},
    OperationRow{kOpOpenDialog, OperationPlugin::Dialog,
                 with_argument<OpenDialogRequest, read_open_dialog_request, open_dialog>},
    OperationRow{kOpOpenUrl, OperationPlugin::Opener,
                 with_argument<std::string, read_url, open_url_operation>},
};

}  // namespace

std::span<const OperationRow> shell_operation_table() {
  return kRows;
}

const OperationRow* find_shell_operation(std::string_view name) {
  // Linear search over the nine rows; names are distinct, so at most one matches.
  for (const OperationRow& row : kRows) {
    if (row.name == name) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace hearthkin
