#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/app_handle.h"

namespace hearthkin {

// The handle of this start's conversation store; it holds no connection.
struct ConversationStore {
  std::filesystem::path db_path;
  std::string session_id;
};

// One row of the session's history as the chat turn reads it.
struct StoredMessage {
  std::string role;
  std::string content;

  bool operator==(const StoredMessage&) const = default;
};

// Creates the data folder, runs the schema script and opens a new session.
AppResult<ConversationStore> open_store(const AppHandle& app);

// Stores one message of the current session, texts unchanged.
AppResult<void> append_message(const ConversationStore& store, std::string_view role,
                               std::string_view content);

// The newest `limit` messages of the current session, oldest first. A limit of 2^63 or
// more means every message of the session.
AppResult<std::vector<StoredMessage>> recent_messages(const ConversationStore& store,
                                                      std::uint64_t limit);

// The value stored under `key` in the memory table, or no value.
AppResult<std::optional<std::string>> memory_value(const ConversationStore& store,
                                                   std::string_view key);

}  // namespace hearthkin
