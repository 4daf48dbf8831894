/*
 * Carries page messages between WebKit's "hearthkin" script-message handler and the program.
 * install hooks the handler and injects the page scripts. Each message gets a shared PendingReply
 * that is settled at most once. route parses the message, checks the page origin, and hands it to
 * the builder's invoke handler or to a shell operation row after plugin and permission checks. A
 * reply given off the main thread is posted to the main loop, because WebKit objects are used only
 * there.
 */
#include "shell/bridge.webkit.h"

#include <atomic>
#include <thread>

#include "commands/command_table.h"
#include "glib/glib_handle.h"
#include "shell/embedded_blobs.h"
#include "shell/main_loop_post.h"
#include "shell/origins.h"
#include "shell/permissions.h"
#include "shell/shell_operations.gtk.h"

namespace hearthkin {

namespace {

// Used when the handler is registered. The signal name in install spells the same word as its
// detail, and the two must stay equal.
constexpr const char* kHandlerName = "hearthkin";

using ScriptReplyHandle = GHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptHandle = GHandle<WebKitUserScript, webkit_user_script_unref>;

// Runs on the main thread only: WebKit objects are not to be touched from workers.
void deliver(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  // The handle releases this function's reference to the value when deliver returns.
  GObjectHandle<JSCValue> value(jsc_value_new_string(js, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

void add_script(WebKitUserContentManager* content, std::string_view source) {
  // The copy gives WebKit a NUL-terminated text, which a string_view need not be.
  std::string text(source);
  // Scripts go into the top frame only, at document start, so they are present before the page's
  // own scripts run. The handle drops this reference once the manager has added the script.
  UserScriptHandle script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

// One page message awaiting its single answer, which may come from any thread.
class PendingReply {
 public:
  // Takes its own references to the reply and the context so they outlive the signal callback. It
  // is built in on_message, so the recorded thread is the one WebKit emits signals on.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(ref_object(js)),
        main_thread_(std::this_thread::get_id()) {}

  ~PendingReply() {
    // When every responder copy is dropped unanswered, the page's call is still settled, with an
    // error.
    if (!answered_.exchange(true)) {
      hand_over("{\"err\":\"the call was dropped without an answer\"}");
    }
  }

  void answer(const CommandAnswer& answer) {
    // The exchange lets exactly one of answer and the destructor, on whatever thread, reach
    // hand_over. Later answers are ignored.
    if (!answered_.exchange(true)) {
      hand_over(encode_bridge_reply(answer));
    }
  }

 private:
  // Called once. The reply and the context are released on the main thread: right after the
  // answer, or with the delivery, even when its source is removed without running.
  void hand_over(std::string text) {
    if (std::this_thread::get_id() == main_thread_) {
      deliver(reply_.get(), js_.get(), text);
      reply_.reset();
      js_.reset();
      return;
    }
    // After the move, reply_ and js_ are empty. A PendingReply destroyed on a worker therefore
    // touches no WebKit object itself.
    post_to_main_loop([reply = std::move(reply_), js = std::move(js_), text = std::move(text)] {
      deliver(reply.get(), js.get(), text);
    });
  }

  ScriptReplyHandle reply_;
  GObjectHandle<JSCContext> js_;
  std::thread::id main_thread_;
  // Atomic because an answer from a worker can race the destructor or another answer.
  std::atomic<bool> answered_{false};
};

namespace {

Responder responder_for(const std::shared_ptr<PendingReply>& pending) {
  // The responder holds the shared_ptr by value. The PendingReply therefore lives while any copy
  // of the responder exists, and its destructor runs when the last copy goes.
  return [pending](CommandAnswer answer) { pending->answer(answer); };
}

}  // namespace

Bridge::Bridge(const ShellBuilder& builder, const AppContext& context, CommandContext& commands,
               MainWindow& window, WebKitWebView* view)
    : builder_(builder),
      context_(context),
      commands_(commands),
      window_(window),
      view_(view),
      js_(jsc_context_new()) {}

Bridge::~Bridge() = default;

void Bridge::install(WebKitUserContentManager* content) {
  // Shell interface and drag-region scripts are always injected. The link-handler and dialog
  // scripts are injected only when their plugin is enabled in the builder.
  g_signal_connect(content, "script-message-with-reply-received::hearthkin", G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  add_script(content, blob_text(shell_interface_js));
  add_script(content, blob_text(drag_region_js));
  if (builder_.opener_plugin) {
    add_script(content, blob_text(link_handler_js));
  }
  if (builder_.dialog_plugin) {
    add_script(content, blob_text(dialogs_js));
  }
}

// Returns true on every path, telling WebKit this code gives the reply. pending gives it now or
// later.
gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  auto pending = std::make_shared<PendingReply>(reply, self->js_.get());
  if (!jsc_value_is_string(value)) {
    pending->answer(fail(std::string("malformed bridge message: not a JSON text")));
    return true;
  }
  GStringHandle text(jsc_value_to_string(value));
  // A null text becomes "", which the parser refuses as "not a JSON object".
  self->route(text != nullptr ? text.get() : "", pending);
  return true;
}

void Bridge::route(const std::string& text, const std::shared_ptr<PendingReply>& pending) {
  // Parsing comes before the origin check, so a malformed message is reported as malformed
  // whatever page sent it.
  auto request = parse_bridge_message(text);
  if (!request) {
    pending->answer(fail(std::move(request).error()));
    return;
  }
  // Only our own page may reach the program; anything else loaded in the view is refused.
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_page_origin(uri)) {
    pending->answer(fail("the bridge answers only " + page_origin()));
    return;
  }
  if (request->kind == BridgeRequest::Kind::Operation) {
    run_operation(std::move(request).value(), pending);
    return;
  }
  // Copied because request->name is moved into the Invoke, and the not-found text still needs it.
  std::string name = request->name;
  Invoke invoke{std::move(request->name), std::move(request->payload), window_.handle(),
                responder_for(pending)};
  // A missing invoke handler, or one that returns false, is answered as an unknown command.
  if (!builder_.invoke_handler || !builder_.invoke_handler(std::move(invoke), commands_)) {
    pending->answer(fail(command_not_found_text(name)));
  }
}

void Bridge::run_operation(BridgeRequest request, const std::shared_ptr<PendingReply>& pending) {
  const std::string& op = request.name;
  const OperationRow* row = find_shell_operation(op);
  // An operation whose row needs the Dialog or Opener plugin, while that plugin is off, is refused
  // as not allowed even if permissions would allow it.
  bool plugin_missing =
      row != nullptr && ((row->plugin == OperationPlugin::Dialog && !builder_.dialog_plugin) ||
                         (row->plugin == OperationPlugin::Opener && !builder_.opener_plugin));
  // The permission check runs before the unknown-operation check. A name with no row that
  // permissions also refuse is therefore reported as not allowed, not as unknown.
  if (plugin_missing || !context_.permissions.allows(op)) {
    pending->answer(fail("shell operation " + op + " is not allowed on window " +
                         std::string(window_.label())));
    return;
  }
  if (row == nullptr) {
    pending->answer(fail("shell operation " + op + " is not known"));
    return;
  }
  OperationCall call{op, request.payload, window_, responder_for(pending)};
  // The row gets its own responder copy and may answer later from any thread.
  row->run(call);
}

}  // namespace hearthkin
