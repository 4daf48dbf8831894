#pragma once

#include <cstddef>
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
// else would cost the user a turn for no reply. Read without building the answer, in time
// linear in its size.
bool is_chat_completion(std::string_view body);

// The transcription call has a handful of parts; a form of more is refused unread.
inline constexpr std::size_t max_form_parts = 8;

// The form sent upstream: `head`, then the bytes of the caller's body from `file_offset`
// (`file_size` of them, left where they are), then `tail`.
struct UpstreamForm {
  std::string head;
  std::size_t file_offset = 0;
  std::size_t file_size = 0;
  std::string tail;
  std::string content_type;
};

// The transcription upload sent upstream: the caller's "file" part under the service's
// model, answered as plain text. The error says why the body is refused, in words for
// the caller (the text after "validation_error: ").
Result<UpstreamForm, std::string> upstream_transcription_form(std::string_view body,
                                                              const std::string& content_type,
                                                              const std::string& model);

}  // namespace hearthkin::proxy
