#include "proxy/core/json_body.h"

#include <utility>
#include <vector>

namespace hearthkin::proxy {
namespace {

// Builds the tree from the reader's events, as the library's own builder would, and stops
// the reading at the first object past the member limit.
class BodyBuilder {
 public:
  enum class Fault { None, TooManyMembers, NumberTooLarge, NotJson };

  explicit BodyBuilder(JsonBody& root) : root_(root) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(JsonBody::number_integer_t value) { return add(value); }
  bool number_unsigned(JsonBody::number_unsigned_t value) { return add(value); }
  bool number_float(JsonBody::number_float_t value, const JsonBody::string_t&) {
    return add(value);
  }
  bool string(JsonBody::string_t& value) { return add(std::move(value)); }
  // JSON text has none.
  bool binary(JsonBody::binary_t&) { return fault(Fault::NotJson); }

  bool start_object(std::size_t) { return open(JsonBody::object()); }
  bool start_array(std::size_t) { return open(JsonBody::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(JsonBody::string_t& name) {
    Open& object = open_.back();
    // Counted as written, so that a key given again counts too.
    if (++object.members > max_json_members)
      return fault(Fault::TooManyMembers);
    // A key given again takes the later value.
    member_ = &(*object.value)[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const JsonBody::exception& error) {
    // 406: a number literal beyond the range of a double.
    return fault(error.id == 406 ? Fault::NumberTooLarge : Fault::NotJson);
  }

  Fault fault() const { return fault_; }

 private:
  struct Open {
    JsonBody* value;
    std::size_t members = 0;
  };

  // Where the next value goes: the root, the end of the open array, or the member just
  // named. A pointer to an open container stays valid: nothing is added to its parent
  // until it closes.
  JsonBody* place(JsonBody value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonBody& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(JsonBody value) {
    place(std::move(value));
    return true;
  }
  bool open(JsonBody container) {
    open_.push_back(Open{place(std::move(container))});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool fault(Fault fault) {
    fault_ = fault;
    return false;
  }

  JsonBody& root_;
  std::vector<Open> open_;
  JsonBody* member_ = nullptr;
  Fault fault_ = Fault::None;
};

}  // namespace

bool json_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit)
        return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Unbalanced closers would otherwise buy room for as many extra openers.
      --depth;
    }
  }
  return true;
}

Result<JsonBody, std::string> read_json_body(std::string_view text) {
  if (!json_depth_within(text))
    return fail("the body nests deeper than " + std::to_string(max_json_depth) + " levels");
  JsonBody body;
  BodyBuilder builder(body);
  if (JsonBody::sax_parse(text, &builder))
    return body;
  switch (builder.fault()) {
    case BodyBuilder::Fault::TooManyMembers:
      return fail("an object in the body has more than " + std::to_string(max_json_members) +
                  " members");
    case BodyBuilder::Fault::NumberTooLarge:
      return fail(std::string("a number in the body is too large"));
    case BodyBuilder::Fault::None:
    case BodyBuilder::Fault::NotJson:
      break;
  }
  return fail(std::string("the body is not JSON"));
}

std::optional<JsonBody> parse_json_body(std::string_view text) {
  auto read = read_json_body(text);
  if (!read)
    return std::nullopt;
  return std::move(*read);
}

}  // namespace hearthkin::proxy
