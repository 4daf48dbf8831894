#include "proxy/upstream/forwarding.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>

#include "proxy/core/json_body.h"
#include "proxy/core/secrets.h"
#include "proxy/upstream/multipart_form.h"

namespace hearthkin::proxy {

namespace {

using Json = nlohmann::ordered_json;

bool allowed_role(const Json& role) {
  if (!role.is_string())
    return false;
  const auto& text = role.get_ref<const std::string&>();
  return text == "system" || text == "user" || text == "assistant";
}

// Integers count. The reader already refuses a literal that overflows a double; infinity
// stays out here all the same.
bool allowed_temperature(const Json& temperature) {
  if (!temperature.is_number())
    return false;
  double value = temperature.get<double>();
  return std::isfinite(value) && value >= 0.0 && value <= 2.0;
}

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
    const Json& message = (*messages)[i];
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
    kept["role"] = *role;
    kept["content"] = *content;
    forwarded.push_back(std::move(kept));
  }

  Json out = Json::object();
  out["model"] = model;
  out["messages"] = std::move(forwarded);
  if (auto temperature = request->find("temperature"); temperature != request->end()) {
    if (!allowed_temperature(*temperature))
      return fail(std::string("temperature must be a number from 0 to 2"));
    out["temperature"] = *temperature;
  }
  // The reader takes only valid UTF-8, but the model name comes from the settings.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_chat_completion(std::string_view body) {
  auto answer = parse_json_body(body);
  if (!answer || !answer->is_object())
    return false;
  auto choices = answer->find("choices");
  if (choices == answer->end() || !choices->is_array() || choices->empty())
    return false;
  const Json& first = choices->front();
  if (!first.is_object())
    return false;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object())
    return false;
  auto content = message->find("content");
  return content != message->end() && content->is_string();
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
