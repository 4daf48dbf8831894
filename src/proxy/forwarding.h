#pragma once

#include <optional>
#include <string>

namespace hearthkin::proxy {

// The chat-completion body sent upstream: the caller's "messages" (and "temperature",
// when given) under the service's model. None when the body is not such a request.
std::optional<std::string> upstream_chat_body(const std::string& body, const std::string& model);

struct UpstreamForm {
  std::string body;
  std::string content_type;
};

// The transcription upload sent upstream: the caller's "file" part under the service's
// model, answered as plain text. None when the body is not a form with a file.
std::optional<UpstreamForm> upstream_transcription_form(const std::string& body,
                                                        const std::string& content_type,
                                                        const std::string& model);

}  // namespace hearthkin::proxy
