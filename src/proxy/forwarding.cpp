/*
 * Rebuilds client requests for the upstream. A chat body is checked and rewritten with the
 * configured model. A transcription upload is re-encoded as a fresh multipart form around its
 * single file. Malformed input yields none.
 */
#include "proxy/forwarding.h"

#include <nlohmann/json.hpp>

#include "proxy/multipart_form.h"
#include "proxy/secrets.h"

namespace hearthkin::proxy {

std::optional<std::string> upstream_chat_body(const std::string& body, const std::string& model) {
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check.
  nlohmann::ordered_json request = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!request.is_object())
    return std::nullopt;
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array() || messages->empty())
    return std::nullopt;
  for (const auto& message : *messages) {
    if (!message.is_object() || !message.contains("role") || !message["role"].is_string() ||
        !message.contains("content") || !message["content"].is_string())
      return std::nullopt;
  }
  // Only model, messages and temperature are sent on, in that order; every other field of the
  // request is dropped.
  nlohmann::ordered_json out;
  out["model"] = model;
  out["messages"] = *messages;
  if (auto temperature = request.find("temperature"); temperature != request.end()) {
    if (!temperature->is_number())
      return std::nullopt;
    out["temperature"] = *temperature;
  }
  return out.dump();
}

std::optional<UpstreamForm> upstream_transcription_form(const std::string& body,
                                                        const std::string& content_type,
                                                        const std::string& model) {
  auto boundary = form_boundary(content_type);
  if (!boundary)
    return std::nullopt;
  auto parts = parse_form(body, *boundary);
  if (!parts)
    return std::nullopt;
  std::optional<FormPart> file;
  for (FormPart& part : *parts) {
    if (part.name == "file" && part.file_name) {
      // A second file part refuses the form, and parts of other names are left out.
      if (file)
        return std::nullopt;
      file = std::move(part);
    }
  }
  if (!file)
    return std::nullopt;
  std::vector<FormPart> out;
  out.push_back(FormPart{"model", std::nullopt, std::nullopt, model});
  out.push_back(std::move(*file));
  out.push_back(FormPart{"response_format", std::nullopt, std::nullopt, "text"});
  // A random boundary cannot collide with the recording's bytes in practice; check anyway.
  std::string fresh;
  do {
    // Takes 40 of the key's 64 hex digits, and draws again while the file's bytes contain the
    // boundary.
    fresh = "hearthkin-" + new_secret_key().substr(0, 40);
  } while (out[1].data.find(fresh) != std::string::npos);
  return UpstreamForm{build_form(out, fresh), "multipart/form-data; boundary=" + fresh};
}

}  // namespace hearthkin::proxy
