/*
 * Shows GTK message, confirmation and native file-open dialogs without blocking the caller. Each
 * show call puts the Responder on the heap in a DialogReply handed to the "response" handler. That
 * handler adopts it, tears the dialog down, and answers once. Message dialogs answer null,
 * confirmations answer whether OK was chosen, and file dialogs answer a path, a list of paths, or
 * null.
 */
#include "shell/dialogs.gtk.h"

#include <memory>
#include <string>

#include "glib/glib_handle.h"

namespace hearthkin {

namespace {

// Owned by the dialog's response callback from the show call onwards. confirm selects a boolean
// answer instead of null.
struct DialogReply {
  Responder done;
  bool confirm = false;
};

// Info, and any value outside the switch, shows as an information dialog.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Adopts the DialogReply allocated in show_dialog, so it is freed when this callback returns.
  std::unique_ptr<DialogReply> reply(static_cast<DialogReply*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (reply->confirm) {
    // Only OK counts as confirmed. Cancel, or closing the window, answers false.
    reply->done(JsonValue(response == GTK_RESPONSE_OK));
  } else {
    reply->done(JsonValue(nullptr));
  }
}

void show_dialog(GtkWindow* parent, const MessageDialogRequest& request, Responder done,
                 bool confirm) {
  // Confirmations always use the question style with OK and Cancel, whatever kind was asked. The
  // "%s" format keeps a '%' in the message from being read as a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : message_type(request.kind),
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", request.message.c_str());
  // An empty title takes the parent window's title.
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.empty() ? gtk_window_get_title(parent)
                                                                 : request.title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* reply = new DialogReply{std::move(done), confirm};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), reply);
  gtk_widget_show(dialog);
}

void free_file_names(GSList* names) {
  // Frees each file name with g_free, then the list.
  g_slist_free_full(names, g_free);
}

void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<DialogReply> reply(static_cast<DialogReply*>(data));
  // The dialog was handed to this callback when it was shown.
  GObjectHandle<GtkNativeDialog> dialog(native);
  JsonValue answer(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // The names are copied into the JSON array, and the handle frees the list afterwards.
    GHandle<GSList, free_file_names> files(gtk_file_chooser_get_filenames(chooser));
    JsonValue paths = JsonValue::array();
    for (GSList* item = files.get(); item != nullptr; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    // A multiple-selection dialog answers an array, even an empty one. Otherwise the answer is the
    // first path, or null when there is none. Cancel leaves null.
    if (gtk_file_chooser_get_select_multiple(chooser)) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = std::move(paths.front());
    }
  }
  // The dialog is released before the answer, so a responder that opens another dialog finds this
  // one gone.
  dialog.reset();
  reply->done(std::move(answer));
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const MessageDialogRequest& request, Responder done) {
  show_dialog(parent, request, std::move(done), false);
}

void show_confirm_dialog(GtkWindow* parent, const MessageDialogRequest& request, Responder done) {
  show_dialog(parent, request, std::move(done), true);
}

void show_open_dialog(GtkWindow* parent, const OpenDialogRequest& request, Responder done) {
  // A null title and null button labels leave GTK's defaults in place.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent,
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  // Limits the choice to local files, so the answer holds file-system paths.
  gtk_file_chooser_set_local_only(chooser, true);
  for (const FileFilter& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
    }
    // The chooser takes ownership of the filter, so no reference is kept here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), true);
  auto* reply = new DialogReply{std::move(done), false};
  // The reference from gtk_file_chooser_native_new is kept for on_file_response, which adopts and
  // releases it.
  g_signal_connect(native, "response", G_CALLBACK(on_file_response), reply);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace hearthkin
