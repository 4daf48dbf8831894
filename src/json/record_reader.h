#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/json_error.h"
#include "json/json_tree.h"

namespace hearthkin {

// A record is described once, next to its struct, and read from a text or a parsed value:
//
//   const JsonReader<ProxyCredentials>& proxy_credentials_reader() {
//     static const JsonReader<ProxyCredentials> reader = record_reader<ProxyCredentials>(
//         "ProxyCredentials", {required_member("account_id", &ProxyCredentials::account_id),
//                              required_member("password", &ProxyCredentials::password)});
//     return reader;
//   }
//   auto creds = read_json_text(secret_text, proxy_credentials_reader());
//   if (!creds) return fail(AppError::json(creds.error().text()));
//
// Members of another record, enum or list type take their reader as the third argument
// (record_reader, enum_reader, list_reader); text, bool, u32 and u64 members need none.

// Text input reports places and reads the text's own forms; an already-parsed value has no
// places and a few messages of its own.
enum class JsonSource { Text, Value };

struct ReadContext {
  JsonSource source = JsonSource::Text;
  // The document's syntax failure, reported when reading reaches the place it stopped.
  const std::optional<JsonSyntaxError>* syntax = nullptr;
};

// A failure before its place is turned into line and column.
struct ReadFailure {
  std::string message;
  std::optional<std::size_t> consumed;
};

template <class T>
using ReadResult = Result<T, ReadFailure>;
using ReadStatus = Result<void, ReadFailure>;

// Reads one value of type T from a node.
template <class T>
class JsonReader {
 public:
  using Function = std::function<ReadResult<T>(const JsonNode&, const ReadContext&)>;
  explicit JsonReader(Function read) : read_(std::move(read)) {}
  ReadResult<T> operator()(const JsonNode& node, const ReadContext& ctx) const {
    return read_(node, ctx);
  }

 private:
  Function read_;
};

// The readers of single values: expecting "a string", "a boolean", "u32", "u64".
ReadResult<std::string> read_string_node(const JsonNode& node, const ReadContext& ctx);
ReadResult<bool> read_bool_node(const JsonNode& node, const ReadContext& ctx);
// A non-negative integer up to `max`, written without fraction or exponent.
ReadResult<std::uint64_t> read_unsigned_node(const JsonNode& node, const ReadContext& ctx,
                                             std::uint64_t max, std::string_view type_name);
// A variant given as its text, or as an object with the text as its one key and null as
// its value; the index of the variant in `names`.
ReadResult<std::size_t> read_variant_node(const JsonNode& node, const ReadContext& ctx,
                                          std::span<const std::string> names);

// A record's outline: its name in messages and its members in declaration order.
struct RecordShape {
  struct Member {
    std::string key;
    bool required = true;
  };
  std::string name;
  std::vector<Member> members;
};

// Reads a record from an object (members by key, in the order they are written) or from an
// array (members by position); `read_member` reads member `index` from its node. Members
// that are absent keep what the caller's record already holds: their defaults.
ReadStatus read_record_node(
    const JsonNode& node, const ReadContext& ctx, const RecordShape& shape,
    const std::function<ReadStatus(std::size_t index, const JsonNode& value)>& read_member);

// Reads every element of an array, expecting "a sequence".
ReadStatus read_list_node(const JsonNode& node, const ReadContext& ctx,
                          const std::function<ReadStatus(const JsonNode& item)>& read_item);

template <class T>
JsonReader<T> default_reader() {
  if constexpr (std::is_same_v<T, std::string>) {
    return JsonReader<T>(read_string_node);
  } else if constexpr (std::is_same_v<T, bool>) {
    return JsonReader<T>(read_bool_node);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return JsonReader<T>([](const JsonNode& node, const ReadContext& ctx) {
      return read_unsigned_node(node, ctx, UINT32_MAX, "u32").transform([](std::uint64_t value) {
        return static_cast<std::uint32_t>(value);
      });
    });
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return JsonReader<T>([](const JsonNode& node, const ReadContext& ctx) {
      return read_unsigned_node(node, ctx, UINT64_MAX, "u64");
    });
  } else {
    static_assert(!sizeof(T), "give this member its reader (record_reader, enum_reader, ...)");
  }
}

// One member of a record T: its key, whether it must be present, and how it is read.
template <class T>
struct RecordMember {
  std::string key;
  bool required = true;
  std::function<ReadStatus(T&, const JsonNode&, const ReadContext&)> read_into;
};

template <class T, class M>
RecordMember<T> make_record_member(std::string key, bool required, M T::*field,
                                   JsonReader<M> reader) {
  return {
      std::move(key), required,
      [field, reader = std::move(reader)](T& record, const JsonNode& node, const ReadContext& ctx) {
        return reader(node, ctx).transform([&](M value) { record.*field = std::move(value); });
      }};
}

// A member whose absence fails the read ("missing field `key`").
template <class T, class M>
RecordMember<T> required_member(std::string key, M T::*field,
                                JsonReader<M> reader = default_reader<M>()) {
  return make_record_member(std::move(key), true, field, std::move(reader));
}

// A member that keeps the record's default when it is absent.
template <class T, class M>
RecordMember<T> defaulted_member(std::string key, M T::*field,
                                 JsonReader<M> reader = default_reader<M>()) {
  return make_record_member(std::move(key), false, field, std::move(reader));
}

// A record named `name` in messages ("struct Name"); absent members with a default take
// theirs from `defaults`. Unknown keys are skipped; a member key twice fails.
template <class T>
JsonReader<T> record_reader(std::string name, std::vector<RecordMember<T>> members,
                            T defaults = T{}) {
  RecordShape shape{std::move(name), {}};
  for (const auto& member : members) {
    shape.members.push_back({member.key, member.required});
  }
  return JsonReader<T>(
      [shape = std::move(shape), members = std::move(members), defaults = std::move(defaults)](
          const JsonNode& node, const ReadContext& ctx) -> ReadResult<T> {
        T record = defaults;
        return read_record_node(node, ctx, shape,
                                [&](std::size_t index, const JsonNode& value) {
                                  return members[index].read_into(record, value, ctx);
                                })
            .transform([&] { return std::move(record); });
      });
}

// An enum given by the texts of its variants, in declaration order.
template <class E>
JsonReader<E> enum_reader(std::vector<std::pair<std::string, E>> variants) {
  std::vector<std::string> names;
  std::vector<E> values;
  for (auto& [name, value] : variants) {
    names.push_back(std::move(name));
    values.push_back(value);
  }
  return JsonReader<E>([names = std::move(names), values = std::move(values)](
                           const JsonNode& node, const ReadContext& ctx) {
    return read_variant_node(node, ctx, names).transform([&](std::size_t index) {
      return values[index];
    });
  });
}

template <class V>
JsonReader<std::vector<V>> list_reader(JsonReader<V> element) {
  return JsonReader<std::vector<V>>(
      [element = std::move(element)](const JsonNode& node,
                                     const ReadContext& ctx) -> ReadResult<std::vector<V>> {
        std::vector<V> items;
        return read_list_node(node, ctx,
                              [&](const JsonNode& item) {
                                return element(item, ctx).transform(
                                    [&](V value) { items.push_back(std::move(value)); });
                              })
            .transform([&] { return std::move(items); });
      });
}

// The failure with its place turned into line and column of `text`.
JsonError json_text_error(std::string_view text, const ReadFailure& failure);
JsonError json_value_error(const ReadFailure& failure);

// Reads a whole JSON text: one value with optional white space around it.
template <class T>
Result<T, JsonError> read_json_text(std::string_view text, const JsonReader<T>& reader) {
  JsonDocument doc = parse_json_document(text);
  ReadContext ctx{JsonSource::Text, &doc.error};
  auto value = reader(doc.root, ctx);
  if (!value)
    return fail(json_text_error(text, value.error()));
  if (doc.error) {
    // Only text after a complete value is left to fail.
    return fail(json_text_error(
        text, ReadFailure{std::string(syntax_message(doc.error->code)), doc.error->consumed}));
  }
  return std::move(value).value();
}

// Reads an already-parsed value, such as a command argument; messages carry no place.
template <class T>
Result<T, JsonError> read_json_value(const nlohmann::ordered_json& value,
                                     const JsonReader<T>& reader) {
  const JsonNode node = json_node_from_value(value);
  ReadContext ctx{JsonSource::Value, nullptr};
  return reader(node, ctx).transform_error(json_value_error);
}

}  // namespace hearthkin
