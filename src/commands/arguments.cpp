/*
 * ArgReader takes named arguments out of one command's payload and reports every failure in the
 * argument-error text. lookup is the shared base: it rejects bytes payloads, reports keys whose
 * value could not be read, and otherwise finds the key in a JSON object. value turns an absent key
 * into a missing-key failure, and string and boolean then check the JSON type. optional_string
 * accepts absence or null as no value. Every accepted string goes through without_nul.
 */
#include "commands/arguments.h"

#include "core/json_describe.h"

namespace hearthkin {

// For example, command "save_config", key "cfg" and inner "boom" give "invalid args `cfg` for
// command `save_config`: boom".
std::string argument_error(std::string_view command, std::string_view key, std::string_view inner) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += inner;
  return text;
}

// A NUL would silently end the text at a C interface (a program argument, a path).
Result<std::string, std::string> ArgReader::without_nul(std::string_view key,
                                                        std::string text) const {
  if (text.find('\0') != std::string::npos) {
    return fail(error(key,
                      "invalid value: a string with a NUL character, expected a string "
                      "without NUL characters"));
  }
  return text;
}

Result<const JsonValue*, std::string> ArgReader::lookup(std::string_view key) const {
  // A bytes payload carries no keys, so every lookup fails, including one for an optional
  // argument.
  if (payload_.bytes) {
    return fail(error(key, "command " + std::string(command_) + " expected a value for key " +
                               std::string(key) + " but the IPC call used a bytes payload"));
  }
  // A key whose value could not be read fails with its own message before the JSON is searched, so
  // it never counts as absent.
  for (const auto& [name, message] : payload_.unreadable) {
    if (name == key) {
      return fail(error(key, message));
    }
  }
  // A payload that is not a JSON object has no keys; every key then counts as absent.
  if (payload_.json.is_object()) {
    auto it = payload_.json.find(key);
    if (it != payload_.json.end()) {
      return &*it;
    }
  }
  // A null pointer returned as a success means the key is absent, which is not a failure; each
  // caller decides whether absence is an error.
  return static_cast<const JsonValue*>(nullptr);
}

Result<const JsonValue*, std::string> ArgReader::value(std::string_view key) const {
  auto found = lookup(key);
  if (!found) {
    return found;
  }
  if (*found == nullptr) {
    return fail(error(
        key, "command " + std::string(command_) + " missing required key " + std::string(key)));
  }
  return found;
}

Result<std::string, std::string> ArgReader::string(std::string_view key) const {
  auto found = value(key);
  if (!found) {
    return fail(std::move(found).error());
  }
  const JsonValue& v = **found;
  if (!v.is_string()) {
    return fail(error(key, "invalid type: " + describe_json_value(v) + ", expected a string"));
  }
  return without_nul(key, v.get<std::string>());
}

Result<bool, std::string> ArgReader::boolean(std::string_view key) const {
  auto found = value(key);
  if (!found) {
    return fail(std::move(found).error());
  }
  const JsonValue& v = **found;
  if (!v.is_boolean()) {
    return fail(error(key, "invalid type: " + describe_json_value(v) + ", expected a boolean"));
  }
  return v.get<bool>();
}

Result<std::optional<std::string>, std::string> ArgReader::optional_string(
    std::string_view key) const {
  auto found = lookup(key);
  if (!found) {
    return fail(std::move(found).error());
  }
  const JsonValue* v = *found;
  // Absence and JSON null both give an empty optional; a present value such as 5 still fails the
  // type check.
  if (v == nullptr || v->is_null()) {
    return std::optional<std::string>{};
  }
  if (!v->is_string()) {
    return fail(error(key, "invalid type: " + describe_json_value(*v) + ", expected a string"));
  }
  auto text = without_nul(key, v->get<std::string>());
  if (!text) {
    return fail(std::move(text).error());
  }
  return std::optional<std::string>{std::move(text).value()};
}

Result<AppState*, std::string> state_argument(const CommandContext& ctx, std::string_view command) {
  AppState* state = ctx.state.load();
  if (state == nullptr) {
    return fail("state not managed for field `state` on command `" + std::string(command) +
                "`; the application state is registered at set-up");
  }
  return state;
}

}  // namespace hearthkin
