#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hearthkin {

// One message of a request, of the history or of a reply.
struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// The body of a chat-completion call.
struct ChatCompletionsRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  // Left out of the JSON when absent.
  std::optional<float> temperature;
};

struct Choice {
  ChatMessage message;
};

// The reply of a chat-completion call; only the choices are read.
struct ChatCompletionsResponse {
  std::vector<Choice> choices;
};

// The answer of a chat turn: the reply as stored.
struct ChatReply {
  std::string assistant_text;
};

// Compact JSON, members in the order "model", "messages", "temperature"; the temperature is
// the shortest decimal that reads back as the same 32-bit value (0.7, not 0.699999988...).
std::string chat_request_json(const ChatCompletionsRequest& request);

}  // namespace hearthkin
