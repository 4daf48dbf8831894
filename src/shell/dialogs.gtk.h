#pragma once

#include <gtk/gtk.h>

#include "commands/invoke.h"
#include "shell/dialog_request.h"

namespace hearthkin {

// Native dialogs over the window; each answers once through done, on the main thread, when
// the user has closed it.
void show_message_dialog(GtkWindow* parent, const MessageDialogRequest& request, Responder done);
void show_confirm_dialog(GtkWindow* parent, const MessageDialogRequest& request, Responder done);
// Answers the chosen path (a list when several may be chosen), or null when cancelled.
void show_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, Responder done);

}  // namespace hearthkin
