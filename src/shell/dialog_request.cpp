/*
 * Turns a payload's JSON arguments into open-dialog and message-dialog requests, stopping at the
 * first wrong argument. Type errors are built through ArgReader's error, naming the key and
 * describing the value found. Absent and null optional values are treated alike. extension_pattern
 * turns each filter extension into a case-insensitive glob for the file chooser.
 */
#include "shell/dialog_request.h"

#include <cctype>

#include "commands/arguments.h"
#include "core/json_describe.h"

namespace hearthkin {

namespace {

// The text reads "invalid type: <found>, expected <expected>", placed by args.error with the key.
std::string invalid(const ArgReader& args, std::string_view key, const JsonValue& found,
                    std::string_view expected) {
  return args.error(
      key, "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

// Null when the payload is not an object, the key is absent, or its value is null. The pointer is
// valid as long as the payload.
const JsonValue* optional_value(const InvokePayload& payload, std::string_view key) {
  if (!payload.json.is_object()) {
    return nullptr;
  }
  auto it = payload.json.find(key);
  return it == payload.json.end() || it->is_null() ? nullptr : &*it;
}

// An absent or null flag reads as false. Any non-boolean, such as "yes" or 1, is an error.
Result<bool, std::string> optional_flag(const ArgReader& args, const InvokePayload& payload,
                                        std::string_view key) {
  const JsonValue* v = optional_value(payload, key);
  if (v == nullptr) {
    return false;
  }
  if (!v->is_boolean()) {
    return fail(invalid(args, key, *v, "a boolean"));
  }
  return v->get<bool>();
}

// No list gives no filters. Each item must be an object with a string "name" and an array
// "extensions" of strings. Every error is reported under the key "filters", and the first bad item
// or extension stops the read. An empty extensions array is accepted.
Result<std::vector<FileFilter>, std::string> read_filters(const ArgReader& args,
                                                          const JsonValue* list) {
  std::vector<FileFilter> filters;
  if (list == nullptr) {
    return filters;
  }
  if (!list->is_array()) {
    return fail(invalid(args, "filters", *list, "a sequence"));
  }
  for (const JsonValue& item : *list) {
    auto name = item.is_object() ? item.find("name") : item.end();
    auto extensions = item.is_object() ? item.find("extensions") : item.end();
    if (!item.is_object() || name == item.end() || !name->is_string() || extensions == item.end() ||
        !extensions->is_array()) {
      return fail(invalid(args, "filters", item, "a filter with a name and a list of extensions"));
    }
    FileFilter filter{name->get<std::string>(), {}};
    for (const JsonValue& extension : *extensions) {
      if (!extension.is_string()) {
        return fail(invalid(args, "filters", extension, "a string"));
      }
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

Result<OpenDialogRequest, std::string> read_open_dialog_request(std::string_view operation,
                                                                const InvokePayload& payload) {
  ArgReader args(operation, payload);
  OpenDialogRequest request;
  auto title = args.optional_string("title");
  if (!title) {
    return fail(std::move(title).error());
  }
  // An absent or null title becomes "".
  request.title = title->value_or("");
  auto multiple = optional_flag(args, payload, "multiple");
  if (!multiple) {
    return fail(std::move(multiple).error());
  }
  request.multiple = *multiple;
  auto directory = optional_flag(args, payload, "directory");
  if (!directory) {
    return fail(std::move(directory).error());
  }
  request.directory = *directory;
  auto filters = read_filters(args, optional_value(payload, "filters"));
  if (!filters) {
    return fail(std::move(filters).error());
  }
  request.filters = std::move(filters).value();
  return request;
}

Result<MessageDialogRequest, std::string> read_message_dialog_request(
    std::string_view operation, const InvokePayload& payload) {
  ArgReader args(operation, payload);
  MessageDialogRequest request;
  // The only required argument; its absence fails the whole request.
  auto message = args.string("message");
  if (!message) {
    return fail(std::move(message).error());
  }
  request.message = std::move(message).value();
  auto title = args.optional_string("title");
  if (!title) {
    return fail(std::move(title).error());
  }
  request.title = title->value_or("");
  auto kind = args.optional_string("kind");
  if (!kind) {
    return fail(std::move(kind).error());
  }
  // Comparing the optional text matches only a present value. An absent kind, or any text other
  // than "warning" and "error", leaves Info.
  if (*kind == "warning") {
    request.kind = MessageKind::Warning;
  } else if (*kind == "error") {
    request.kind = MessageKind::Error;
  }
  return request;
}

// "" or "*" gives "*", matching every file. Otherwise letters become bracketed pairs and glob
// characters are escaped. For example, "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]" and "a?" gives
// "*.[aA]\?".
std::string extension_pattern(std::string_view extension) {
  if (extension == "*" || extension.empty()) {
    return "*";
  }
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Glob characters in an extension are matched as themselves.
      pattern += '\\';
      pattern += static_cast<char>(c);
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

}  // namespace hearthkin
