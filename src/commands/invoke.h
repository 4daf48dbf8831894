#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "json/json_value.h"

namespace hearthkin {

class AppHandle;
class AsyncRuntime;
class ConfigWriter;
struct AppState;

// A command's one answer: its JSON value or its error text.
using CommandAnswer = Result<JsonValue, std::string>;
// Called exactly once per handled call, from whichever thread finished the body.
using Responder = std::function<void(CommandAnswer)>;

// The arguments as the page sent them: a JSON value, or raw bytes.
struct InvokePayload {
  JsonValue json;
  bool bytes = false;
  // Arguments whose values the page sent but JSON values cannot hold, with the reader's
  // message for each; they are null in `json`.
  std::vector<std::pair<std::string, std::string>> unreadable = {};
};

// The calling window, as far as commands may act on it.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual Result<void, std::string> set_always_on_top(bool on) = 0;
  virtual Result<void, std::string> set_always_on_bottom(bool on) = 0;
};

struct Invoke {
  std::string command;
  InvokePayload payload;
  std::shared_ptr<WindowHandle> window;
  Responder respond;
};

// What the shell lends to every command: the application handle, the registered
// state (null until set-up has registered it) and the async runtime.
struct CommandContext {
  const AppHandle* app = nullptr;
  std::atomic<AppState*> state{nullptr};
  AsyncRuntime* runtime = nullptr;
  // Where save_config writes; without one it writes on the calling thread.
  ConfigWriter* config_writer = nullptr;
};

}  // namespace hearthkin
