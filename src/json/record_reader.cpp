/*
 * Turns parsed JSON nodes into strings, booleans, unsigned integers, enum indexes, records and
 * lists, and builds each failure's message and, for text input, the byte offset where it is
 * reported. Each reader first asks whether the node is unusable (its own problem, or a Broken
 * kind), then checks its kind, then reads it. Records and lists hand each member or item to a
 * callback and stop at the first failure. Only a Text context gives failures an offset, which
 * json_text_error turns into a position and json_value_error drops.
 */
#include "json/record_reader.h"

#include <algorithm>
#include <charconv>

namespace hearthkin {

namespace {

// Under JsonSource::Value every failure built through here has no offset, whatever `consumed`
// says.
std::optional<std::size_t> place(const ReadContext& ctx, std::size_t consumed) {
  if (ctx.source != JsonSource::Text)
    return std::nullopt;
  return consumed;
}

// Null both when there is no error slot and when the slot is empty, so callers test one pointer.
const JsonSyntaxError* syntax_error(const ReadContext& ctx) {
  return ctx.syntax != nullptr && ctx.syntax->has_value() ? &**ctx.syntax : nullptr;
}

// Reading has reached the place where the text stopped making sense.
ReadFailure syntax_failure(const ReadContext& ctx) {
  if (const JsonSyntaxError* error = syntax_error(ctx)) {
    return {std::string(syntax_message(error->code)), place(ctx, error->consumed)};
  }
  // With no recorded error the reading fails as ExpectedSomeValue with no place.
  return {std::string(syntax_message(JsonSyntaxCode::ExpectedSomeValue)), std::nullopt};
}

// A syntax wording that the typed reading itself decides on.
ReadFailure syntax_failure_at(JsonSyntaxCode code, const ReadContext& ctx, std::size_t consumed) {
  return {std::string(syntax_message(code)), place(ctx, consumed)};
}

ReadFailure problem_failure(const JsonSyntaxError& problem, const ReadContext& ctx) {
  return {std::string(syntax_message(problem.code)), place(ctx, problem.consumed)};
}

// What keeps a node from being read as a value of any type.
std::optional<ReadFailure> unusable(const JsonNode& node, const ReadContext& ctx) {
  // A node's own problem comes before its Broken kind because it carries the exact wording and
  // offset.
  if (node.problem)
    return problem_failure(*node.problem, ctx);
  if (node.kind == JsonKind::Broken)
    return syntax_failure(ctx);
  return std::nullopt;
}

// A scalar of the wrong type is reported after it; a container before it, unread.
std::size_t mismatch_place(const JsonNode& node) {
  // Example: a string node spanning offsets 4 to 9, read where a boolean is wanted, is reported at
  // 9; an object at the same offsets is reported at 4.
  return node.kind == JsonKind::Array || node.kind == JsonKind::Object ? node.start : node.end;
}

ReadFailure invalid_type(const JsonNode& node, const ReadContext& ctx, std::string_view wanted) {
  return {"invalid type: " + describe_json_node(node) + ", expected " + std::string(wanted),
          place(ctx, mismatch_place(node))};
}

// "`a` or `b`" for two variants, "one of `a`, `b`, `c`" for more.
std::string expected_variants(std::span<const std::string> names) {
  auto quoted = [](const std::string& name) { return "`" + name + "`"; };
  if (names.size() == 1)
    return quoted(names[0]);
  if (names.size() == 2)
    return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  // Example: names a, b, c give "one of `a`, `b`, `c`".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

ReadResult<std::size_t> find_variant(std::span<const std::string> names, const std::string& text,
                                     const ReadContext& ctx, std::size_t end) {
  // Matching is exact and case-sensitive; the first equal name gives the index.
  auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) {
    return fail(ReadFailure{"unknown variant `" + text + "`, expected " + expected_variants(names),
                            place(ctx, end)});
  }
  return static_cast<std::size_t>(it - names.begin());
}

// The value of the one-key form of an enum.
ReadStatus read_unit(const JsonNode& node, const ReadContext& ctx) {
  if (auto failure = unusable(node, ctx))
    return fail(std::move(*failure));
  if (node.kind != JsonKind::Null)
    return fail(invalid_type(node, ctx, "unit"));
  return {};
}

ReadResult<std::size_t> read_variant_map(const JsonNode& node, const ReadContext& ctx,
                                         std::span<const std::string> names) {
  // A parsed value must hold exactly one member. Text instead reads the first member and judges
  // what follows it, so the failure lands right after that member.
  if (ctx.source == JsonSource::Value) {
    if (node.members.size() != 1) {
      return fail(ReadFailure{"invalid length " + std::to_string(node.members.size()) +
                                  ", expected map with a single key",
                              std::nullopt});
    }
  } else if (node.members.empty()) {
    // An unclosed empty object reports the document's syntax error; a closed "{}" reports
    // ExpectedSomeValue at its end.
    if (!node.complete)
      return fail(syntax_failure(ctx));
    return fail(syntax_failure_at(JsonSyntaxCode::ExpectedSomeValue, ctx, node.end));
  }
  const JsonMember& member = node.members.front();
  if (member.key_problem)
    return fail(problem_failure(*member.key_problem, ctx));
  // The key is matched before its value is read, so an unknown variant is reported at the key's
  // end even when its value is also wrong.
  auto index = find_variant(names, member.key, ctx, member.key_end);
  if (!index)
    return index;
  // A key with no value means the text stopped after it.
  if (!member.value)
    return fail(syntax_failure(ctx));
  auto unit = read_unit(*member.value, ctx);
  if (!unit)
    return fail(std::move(unit).error());
  if (ctx.source == JsonSource::Text && (node.members.size() > 1 || !node.complete)) {
    // Only the closing brace may follow the one member.
    const JsonSyntaxError* error = syntax_error(ctx);
    // Example: `{"a":null` at the end of input, with an EOF-in-object error, reports that error as
    // is; `{"a":null,"b":null}` fails as ExpectedSomeValue just after the first value.
    if (node.members.size() == 1 && error != nullptr &&
        error->code == JsonSyntaxCode::EofWhileParsingObject) {
      return fail(syntax_failure(ctx));
    }
    return fail(syntax_failure_at(JsonSyntaxCode::ExpectedSomeValue, ctx, member.after_value));
  }
  return index;
}

}  // namespace

ReadResult<std::string> read_string_node(const JsonNode& node, const ReadContext& ctx) {
  // Unusable comes before the kind check, so a broken node reports its syntax failure rather than
  // a type mismatch.
  if (auto failure = unusable(node, ctx))
    return fail(std::move(*failure));
  if (node.kind != JsonKind::String)
    return fail(invalid_type(node, ctx, "a string"));
  return node.text;
}

ReadResult<bool> read_bool_node(const JsonNode& node, const ReadContext& ctx) {
  if (auto failure = unusable(node, ctx))
    return fail(std::move(*failure));
  if (node.kind != JsonKind::Boolean)
    return fail(invalid_type(node, ctx, "a boolean"));
  return node.boolean;
}

ReadResult<std::uint64_t> read_unsigned_node(const JsonNode& node, const ReadContext& ctx,
                                             std::uint64_t max, std::string_view type_name) {
  if (auto failure = unusable(node, ctx))
    return fail(std::move(*failure));
  if (node.kind != JsonKind::Integer)
    return fail(invalid_type(node, ctx, type_name));
  std::uint64_t value = 0;
  const char* first = node.digits.data();
  const char* last = first + node.digits.size();
  // from_chars fails on digits that overflow 64 bits, and `ptr != last` on leftovers, so both fall
  // into the same "invalid value" message as a too-large number.
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The sign is checked on its own, so even "-0" fails. Example: 4294967296 read as u32 parses but
  // exceeds UINT32_MAX and is reported at the node's end.
  if (node.negative || ec != std::errc{} || ptr != last || value > max) {
    return fail(ReadFailure{
        "invalid value: " + describe_json_node(node) + ", expected " + std::string(type_name),
        place(ctx, node.end)});
  }
  return value;
}

ReadResult<std::size_t> read_variant_node(const JsonNode& node, const ReadContext& ctx,
                                          std::span<const std::string> names) {
  switch (node.kind) {
    case JsonKind::String:
      if (node.problem)
        return fail(problem_failure(*node.problem, ctx));
      return find_variant(names, node.text, ctx, node.end);
    case JsonKind::Object:
      return read_variant_map(node, ctx, names);
    default:
      break;
  }
  // For a parsed value, any kind other than a string or an object is a plain type mismatch.
  if (ctx.source == JsonSource::Value) {
    return fail(invalid_type(node, ctx, "string or map"));
  }
  // In a text only a quotation mark or a brace can begin an enum; nothing else is read.
  if (node.kind == JsonKind::Broken &&
      (node.broken_as == JsonKind::String || node.broken_as == JsonKind::Broken)) {
    // unusable always returns a failure for a Broken node, so the optional holds a value here.
    return fail(*unusable(node, ctx));
  }
  return fail(syntax_failure_at(JsonSyntaxCode::ExpectedSomeValue, ctx, node.start + 1));
}

ReadStatus read_record_node(
    const JsonNode& node, const ReadContext& ctx, const RecordShape& shape,
    const std::function<ReadStatus(std::size_t index, const JsonNode& value)>& read_member) {
  const std::size_t count = shape.members.size();
  if (node.kind == JsonKind::Object) {
    // Tracks members already read, for duplicate detection and the required-member check.
    std::vector<bool> seen(count, false);
    for (const JsonMember& member : node.members) {
      if (member.key_problem)
        return fail(problem_failure(*member.key_problem, ctx));
      std::size_t index = 0;
      // Linear search: the first shape member whose key equals the written key.
      while (index < count && shape.members[index].key != member.key)
        ++index;
      if (index == count) {
        // Skipped whatever it holds, as long as the text of it is sound.
        if (!member.value || member.value->kind == JsonKind::Broken || !member.value->complete) {
          return fail(syntax_failure(ctx));
        }
        continue;
      }
      // The second occurrence is reported right after its key, before its value is read.
      if (seen[index]) {
        return fail(
            ReadFailure{"duplicate field `" + member.key + "`", place(ctx, member.after_key)});
      }
      seen[index] = true;
      if (!member.value)
        return fail(syntax_failure(ctx));
      // Members are read in written order, and a failure stops the loop before later keys are
      // looked at.
      auto status = read_member(index, *member.value);
      if (!status)
        return status;
    }
    // Missing fields are only checked once the object closed, so truncated text reports its syntax
    // failure instead.
    if (!node.complete)
      return fail(syntax_failure(ctx));
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.members[i].required && !seen[i]) {
        return fail(
            ReadFailure{"missing field `" + shape.members[i].key + "`", place(ctx, node.end)});
      }
    }
    return {};
  }
  if (node.kind == JsonKind::Array) {
    // Items match shape members by position. Example: a three-member shape read from a two-item
    // array succeeds if the third member is optional; if it is required, it fails with "invalid
    // length 2, expected struct Name with 3 elements".
    for (std::size_t i = 0; i < count; ++i) {
      if (i < node.items.size()) {
        auto status = read_member(i, node.items[i]);
        if (!status)
          return status;
        continue;
      }
      // Running out of items in an unclosed array means the text stopped, and that failure
      // outranks the length.
      if (!node.complete)
        return fail(syntax_failure(ctx));
      if (shape.members[i].required) {
        return fail(ReadFailure{"invalid length " + std::to_string(i) + ", expected struct " +
                                    shape.name + " with " + std::to_string(count) + " elements",
                                place(ctx, node.end)});
      }
    }
    if (node.items.size() > count) {
      if (ctx.source == JsonSource::Value) {
        return fail(ReadFailure{"invalid length " + std::to_string(node.items.size()) +
                                    ", expected fewer elements in array",
                                std::nullopt});
      }
      // Text reports the first surplus item one byte into it.
      return fail(
          syntax_failure_at(JsonSyntaxCode::TrailingCharacters, ctx, node.items[count].start + 1));
    }
    if (!node.complete) {
      // The array had to end after its last member; whatever stands there instead is surplus.
      const JsonSyntaxError* error = syntax_error(ctx);
      // The parser's comma-or-end complaint is reworded as TrailingCharacters at the same offset.
      if (error != nullptr && error->code == JsonSyntaxCode::ExpectedListCommaOrEnd) {
        return fail(syntax_failure_at(JsonSyntaxCode::TrailingCharacters, ctx, error->consumed));
      }
      return fail(syntax_failure(ctx));
    }
    return {};
  }
  // Neither an object nor an array: a broken node keeps its failure, and anything else is a type
  // mismatch.
  if (auto failure = unusable(node, ctx))
    return fail(std::move(*failure));
  return fail(invalid_type(node, ctx, "struct " + shape.name));
}

ReadStatus read_list_node(const JsonNode& node, const ReadContext& ctx,
                          const std::function<ReadStatus(const JsonNode& item)>& read_item) {
  if (node.kind != JsonKind::Array) {
    if (auto failure = unusable(node, ctx))
      return fail(std::move(*failure));
    return fail(invalid_type(node, ctx, "a sequence"));
  }
  for (const JsonNode& item : node.items) {
    auto status = read_item(item);
    if (!status)
      return status;
  }
  // All items are read before the completeness check, so an item's own failure in a truncated list
  // is reported first.
  if (!node.complete)
    return fail(syntax_failure(ctx));
  return {};
}

JsonError json_text_error(std::string_view text, const ReadFailure& failure) {
  JsonError error{failure.message, std::nullopt};
  // A failure without an offset keeps no position.
  if (failure.consumed)
    error.position = text_position(text, *failure.consumed);
  return error;
}

JsonError json_value_error(const ReadFailure& failure) {
  // Value failures carry only their message.
  return {failure.message, std::nullopt};
}

}  // namespace hearthkin
