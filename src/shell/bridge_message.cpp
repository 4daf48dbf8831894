#include "shell/bridge_message.h"

#include "shell/bridge_values.h"

namespace hearthkin {

namespace {

constexpr const char* kMalformed = "malformed bridge message: ";

}  // namespace

Result<BridgeRequest, std::string> parse_bridge_message(std::string_view text) {
  // Values JSON cannot hold are answered as their argument's error, naming the command
  // and the key, rather than refusing the whole message.
  auto readable = set_aside_unreadable_values(text);
  JsonValue message =
      JsonValue::parse(readable ? std::string_view(readable->text) : text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return fail(std::string(kMalformed) + "not a JSON object");
  }
  BridgeRequest request;
  auto kind = message.find("kind");
  const char* name_key = nullptr;
  if (kind != message.end() && *kind == "invoke") {
    request.kind = BridgeRequest::Kind::Invoke;
    name_key = "cmd";
  } else if (kind != message.end() && *kind == "op") {
    request.kind = BridgeRequest::Kind::Operation;
    name_key = "op";
  } else {
    return fail(std::string(kMalformed) + "unknown kind");
  }
  auto name = message.find(name_key);
  if (name == message.end() || !name->is_string()) {
    return fail(std::string(kMalformed) + "no " + name_key + " name");
  }
  request.name = name->get<std::string>();
  auto bytes = message.find("bytes");
  if (bytes != message.end() && *bytes == true) {
    request.payload.bytes = true;
    return request;
  }
  // An absent argument object is treated as an empty one.
  auto args = message.find("args");
  request.payload.json = args == message.end() ? JsonValue::object() : std::move(*args);
  if (readable) {
    request.payload.unreadable = std::move(readable->unreadable);
  }
  return request;
}

std::string encode_bridge_reply(const CommandAnswer& answer) {
  JsonValue reply = JsonValue::object();
  if (answer) {
    reply["ok"] = answer.value();
  } else {
    reply["err"] = answer.error();
  }
  // Texts from outside may hold broken UTF-8; they are shown, not rejected.
  return reply.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace hearthkin
