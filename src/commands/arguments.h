#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "commands/invoke.h"
#include "core/result.h"

namespace hearthkin {

using ArgResult = Result<std::string, std::string>;

// The argument-error text: "invalid args `key` for command `name`: inner".
std::string argument_error(std::string_view command, std::string_view key, std::string_view inner);

// Takes a command's arguments out of its payload, failing with the argument-error text.
class ArgReader {
 public:
  ArgReader(std::string_view command, const InvokePayload& payload)
      : command_(command), payload_(payload) {}

  Result<std::string, std::string> string(std::string_view key) const;
  // Several string arguments, taken in the order given; the first failure is answered.
  template <class... Keys>
  Result<std::array<std::string, sizeof...(Keys)>, std::string> strings(Keys... keys) const {
    std::array<std::string, sizeof...(Keys)> values;
    std::size_t next = 0;
    std::optional<std::string> failure;
    auto take = [&](std::string_view key) {
      if (failure) {
        return;
      }
      auto value = string(key);
      if (value) {
        values[next++] = std::move(value).value();
      } else {
        failure = std::move(value).error();
      }
    };
    (take(keys), ...);
    if (failure) {
      return fail(std::move(*failure));
    }
    return values;
  }
  Result<bool, std::string> boolean(std::string_view key) const;
  // Absent or null is "no value".
  Result<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  // The raw value, for arguments read by a typed record reader.
  Result<const JsonValue*, std::string> value(std::string_view key) const;

  std::string error(std::string_view key, std::string_view inner) const {
    return argument_error(command_, key, inner);
  }

 private:
  Result<const JsonValue*, std::string> lookup(std::string_view key) const;
  Result<std::string, std::string> without_nul(std::string_view key, std::string text) const;

  std::string_view command_;
  const InvokePayload& payload_;
};

// The injected `state`; fails only while no state is registered.
Result<AppState*, std::string> state_argument(const CommandContext& ctx, std::string_view command);

}  // namespace hearthkin
