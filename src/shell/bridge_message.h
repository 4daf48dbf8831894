#pragma once

#include <string>
#include <string_view>

#include "commands/invoke.h"
#include "core/result.h"

namespace hearthkin {

// One message of the page's bridge: a program command or a shell operation, with its
// arguments. On the wire it is JSON text: {"kind":"invoke","cmd":..,"args":..} (or
// "bytes":true for a raw-bytes call) and {"kind":"op","op":..,"args":..}.
struct BridgeRequest {
  enum class Kind { Invoke, Operation };
  Kind kind = Kind::Invoke;
  std::string name;
  InvokePayload payload;
};

Result<BridgeRequest, std::string> parse_bridge_message(std::string_view text);

// The reply text: {"ok":value} or {"err":"text"}.
std::string encode_bridge_reply(const CommandAnswer& answer);

}  // namespace hearthkin
