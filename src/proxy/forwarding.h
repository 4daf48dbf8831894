#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hearthkin::proxy {

// The chat-completion body sent upstream, built afresh from what is forwarded: each
// message's "role" (system, user or assistant) and string "content", and "temperature"
// when given (a finite number from 0 to 2), under the service's model. "stream": true is
// refused; everything else the caller sent is dropped. The error says why the body is refused, in
// words for the caller (the text after "validation_error: ").
Result<std::string, std::string> upstream_chat_body(const std::string& body,
                                                    const std::string& model);

// Whether a 2xx chat answer is a chat completion the desktop program can read: a JSON
// object whose first "choices" entry has a message with string "content". Anything
// else would cost the user a turn for no reply.
bool is_chat_completion(std::string_view body);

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
