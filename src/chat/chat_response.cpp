/*
 * Parses chat-completion replies with a reader nested from message to choice to the list of
 * choices. The reader is assembled once, in the function-local static, on the first parse, and
 * each later call reuses it; the record names label the reader's errors.
 */
#include "chat/chat_response.h"

#include "json/record_reader.h"

namespace hearthkin {

namespace {

JsonReader<ChatCompletionsResponse> response_reader() {
  auto message = record_reader<ChatMessage>("struct ChatMessage",
                                            {required_member("role", &ChatMessage::role),
                                             required_member("content", &ChatMessage::content)});
  auto choice = record_reader<Choice>(
      "struct Choice", {required_member("message", &Choice::message, std::move(message))});
  return record_reader<ChatCompletionsResponse>(
      "struct ChatCompletionsResponse",
      {required_member("choices", &ChatCompletionsResponse::choices,
                       list_reader(std::move(choice)))});
}

}  // namespace

Result<ChatCompletionsResponse, JsonError> parse_chat_response(std::string_view body) {
  static const JsonReader<ChatCompletionsResponse> reader = response_reader();
  return read_json_text(body, reader);
}

}  // namespace hearthkin
