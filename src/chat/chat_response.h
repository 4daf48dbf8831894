#pragma once

#include <string_view>

#include "chat/chat_records.h"
#include "core/result.h"
#include "json/json_error.h"

namespace hearthkin {

// Reads a reply body strictly: `choices` and each `message` with string `role` and `content`
// are required, a key given twice or text after the value fails, unknown keys are skipped.
Result<ChatCompletionsResponse, JsonError> parse_chat_response(std::string_view body);

}  // namespace hearthkin
