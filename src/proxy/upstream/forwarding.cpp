#include "proxy/upstream/forwarding.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <vector>

#include "proxy/core/json_body.h"
#include "proxy/core/secrets.h"
#include "proxy/upstream/multipart_form.h"

namespace hearthkin::proxy {

namespace {

// What is sent upstream keeps the order it is built in.
using Json = nlohmann::ordered_json;

bool allowed_role(const JsonBody& role) {
  if (!role.is_string())
    return false;
  const auto& text = role.get_ref<const std::string&>();
  return text == "system" || text == "user" || text == "assistant";
}

// Integers count. The reader already refuses a literal that overflows a double; infinity
// stays out here all the same.
bool allowed_temperature(const JsonBody& temperature) {
  if (!temperature.is_number())
    return false;
  double value = temperature.get<double>();
  return std::isfinite(value) && value >= 0.0 && value <= 2.0;
}

// Whether an answer is a chat completion, told from the reader's events without building
// the answer, so that its cost is its size whatever its shape. What counts is what a tree
// would keep: the last "choices" of the outermost object, the "message" of that list's
// first entry, and that message's "content", each the last of its name.
class CompletionCheck {
 public:
  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(JsonBody::number_integer_t) { return scalar(false); }
  bool number_unsigned(JsonBody::number_unsigned_t) { return scalar(false); }
  bool number_float(JsonBody::number_float_t, const JsonBody::string_t&) { return scalar(false); }
  bool string(JsonBody::string_t&) { return scalar(true); }
  bool binary(JsonBody::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(JsonBody::string_t& name) {
    Open& object = open_.back();
    object.next = Place::Other;
    if ((object.place == Place::Root && name == "choices") ||
        (object.place == Place::FirstChoice && name == "message") ||
        (object.place == Place::Message && name == "content")) {
      object.next = inner(object.place);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const JsonBody::exception&) { return false; }

  bool completion() const { return ok(Place::Root); }

 private:
  // Where a value stands; each place but Other has its verdict.
  enum class Place { Root, Choices, FirstChoice, Message, Content, Other };
  struct Open {
    Place place;
    bool object;
    bool has_items = false;
    Place next = Place::Other;  // an object's: the place of the member just named
  };

  static Place inner(Place place) {
    switch (place) {
      case Place::Root:
        return Place::Choices;
      case Place::Choices:
        return Place::FirstChoice;
      case Place::FirstChoice:
        return Place::Message;
      case Place::Message:
        return Place::Content;
      default:
        return Place::Other;
    }
  }
  bool ok(Place place) const {
    return place != Place::Other && verdict_[static_cast<std::size_t>(place)];
  }
  void set(Place place, bool ok) {
    if (place != Place::Other)
      verdict_[static_cast<std::size_t>(place)] = ok;
  }
  // The place of the value that begins now.
  Place next_place() {
    if (open_.empty())
      return Place::Root;
    Open& parent = open_.back();
    if (parent.object)
      return parent.next;
    bool first = !parent.has_items;
    parent.has_items = true;
    return parent.place == Place::Choices && first ? Place::FirstChoice : Place::Other;
  }
  bool scalar(bool is_string) {
    Place place = next_place();
    set(place, place == Place::Content && is_string);
    return true;
  }
  bool open(bool object) {
    if (open_.size() >= static_cast<std::size_t>(max_json_depth))
      return false;
    Place place = next_place();
    set(place, false);
    bool wanted = place == Place::Choices
                      ? !object
                      : place != Place::Content && place != Place::Other && object;
    if (!wanted)
      place = Place::Other;
    // The verdict of a new container's inner place starts afresh.
    set(inner(place), false);
    open_.push_back(Open{place, object});
    return true;
  }
  bool close() {
    Place place = open_.back().place;
    open_.pop_back();
    set(place, ok(inner(place)));
    return true;
  }

  std::vector<Open> open_;
  bool verdict_[static_cast<std::size_t>(Place::Other)] = {};
};

}  // namespace

Result<std::string, std::string> upstream_chat_body(const std::string& body,
                                                    const std::string& model) {
  auto request = read_json_body(body);
  if (!request)
    return fail(std::move(request.error()));
  if (!request->is_object())
    return fail(std::string("the body must be a JSON object"));
  // One JSON answer to a client waiting for events would read as an empty stream.
  if (auto stream = request->find("stream"); stream != request->end() && *stream == true)
    return fail(std::string("streaming is not supported"));
  auto messages = request->find("messages");
  if (messages == request->end())
    return fail(std::string("\"messages\" is required"));
  if (!messages->is_array())
    return fail(std::string("\"messages\" must be a list"));
  if (messages->empty())
    return fail(std::string("\"messages\" must not be empty"));

  Json forwarded = Json::array();
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const JsonBody& message = (*messages)[i];
    const std::string name = "messages[" + std::to_string(i) + "]";
    if (!message.is_object())
      return fail(name + " must be an object");
    auto role = message.find("role");
    if (role == message.end() || !allowed_role(*role))
      return fail(name + ".role must be \"system\", \"user\" or \"assistant\"");
    auto content = message.find("content");
    if (content == message.end() || !content->is_string())
      return fail(name + ".content must be a string");
    Json kept = Json::object();
    kept["role"] = role->get_ref<const std::string&>();
    kept["content"] = content->get_ref<const std::string&>();
    forwarded.push_back(std::move(kept));
  }

  Json out = Json::object();
  out["model"] = model;
  out["messages"] = std::move(forwarded);
  if (auto temperature = request->find("temperature"); temperature != request->end()) {
    if (!allowed_temperature(*temperature))
      return fail(std::string("temperature must be a number from 0 to 2"));
    // As written: an integer stays one, and 2.0 stays 2.0.
    out["temperature"] = Json(*temperature);
  }
  // The reader takes only valid UTF-8, but the model name comes from the settings.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_chat_completion(std::string_view body) {
  CompletionCheck check;
  return JsonBody::sax_parse(body, &check) && check.completion();
}

Result<UpstreamForm, std::string> upstream_transcription_form(std::string_view body,
                                                              const std::string& content_type,
                                                              const std::string& model) {
  const std::string no_file = "a multipart form with a \"file\" part is required";
  auto boundary = form_boundary(content_type);
  if (!boundary)
    return fail(no_file);
  auto parts = read_form(body, *boundary, max_form_parts);
  if (!parts) {
    return fail(parts.error() == FormFault::TooManyParts ? std::string("too many parts in the form")
                                                         : no_file);
  }
  const FormField* file = nullptr;
  for (const FormField& part : *parts) {
    if (part.name == "file" && part.file_name) {
      if (file != nullptr)
        return fail(no_file);
      file = &part;
    }
  }
  if (file == nullptr)
    return fail(no_file);
  // A random boundary cannot collide with the recording's bytes in practice; check anyway.
  std::string fresh;
  do {
    fresh = "hearthkin-" + new_secret_key().substr(0, 40);
  } while (file->data.find(fresh) != std::string_view::npos);
  UpstreamForm form;
  form.head = form_part_head(FormPart{"model", std::nullopt, std::nullopt, {}}, fresh) + model +
              "\r\n" +
              form_part_head(FormPart{"file", file->file_name, file->content_type, {}}, fresh);
  form.file_offset = static_cast<std::size_t>(file->data.data() - body.data());
  form.file_size = file->data.size();
  form.tail = "\r\n" +
              form_part_head(FormPart{"response_format", std::nullopt, std::nullopt, {}}, fresh) +
              "text\r\n" + form_end(fresh);
  form.content_type = "multipart/form-data; boundary=" + fresh;
  return form;
}

}  // namespace hearthkin::proxy
