// libFuzzer target: the bridge message reader and the argument reader must never crash or
// hang; a message the JSON library reads must reach the command exactly as that library
// reads it; every argument reads as a value or as its argument-error text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/arguments.h"
#include "shell/bridge_message.h"

namespace {

// Prints the reason and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void broken(const char* what) {
  __builtin_printf("bridge message: %s\n", what);
  std::abort();
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The text must begin with "invalid args `" and contain the command's own marker anywhere. For
// command "x", that marker is "` for command `x`: ".
void check_argument_error(const std::string& error, const std::string& command) {
  if (!starts_with(error, "invalid args `") ||
      error.find("` for command `" + command + "`: ") == std::string::npos) {
    broken("an argument failure without the argument-error text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = hearthkin::parse_bridge_message(text);

  // A null callback with exceptions off returns a discarded value instead of throwing on bad text.
  auto plain = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!plain.is_discarded() && plain.is_object()) {
    auto kind = plain.find("kind");
    // A message counts as named when its "kind" is "invoke" with a string "cmd", or "op" with a
    // string "op".
    bool named = kind != plain.end() &&
                 ((*kind == "invoke" && plain.contains("cmd") && plain["cmd"].is_string()) ||
                  (*kind == "op" && plain.contains("op") && plain["op"].is_string()));
    if (named && !request) {
      broken("a message the JSON library reads was refused");
    }
    // Messages marked as carrying bytes skip the argument comparison. Absent "args" must arrive as
    // an empty object.
    bool bytes = plain.contains("bytes") && plain["bytes"] == true;
    if (named && !bytes) {
      auto args = plain.find("args");
      auto expected = args == plain.end() ? nlohmann::ordered_json::object() : *args;
      // `request` is known to be set here, because a named message without one has already
      // aborted.
      if (request->payload.json != expected || !request->payload.unreadable.empty()) {
        broken("the arguments changed on the way");
      }
    }
  }
  if (!request) {
    return 0;
  }

  hearthkin::ArgReader args(request->name, request->payload);
  // Each key goes through all four readers. Any failure must carry the argument-error text, and a
  // string that is taken must hold no NUL.
  for (const char* key : {"text", "cfg", "on", "emotion", "accountId", "password", "req"}) {
    if (auto value = args.string(key); !value) {
      check_argument_error(value.error(), request->name);
    } else if (value->find('\0') != std::string::npos) {
      broken("a string argument with a NUL was taken");
    }
    if (auto value = args.boolean(key); !value) {
      check_argument_error(value.error(), request->name);
    }
    if (auto value = args.optional_string(key); !value) {
      check_argument_error(value.error(), request->name);
    }
    if (auto value = args.value(key); !value) {
      check_argument_error(value.error(), request->name);
    }
  }
  (void)hearthkin::encode_bridge_reply(hearthkin::CommandAnswer(request->payload.json));
  // The reply is built and encoded only to show that it does not crash. Its text is discarded.
  return 0;
}
