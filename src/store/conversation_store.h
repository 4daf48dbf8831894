#pragma once

#include <filesystem>
#include <string>

namespace hearthkin {

// The handle of this start's conversation store; it holds no connection.
struct ConversationStore {
  std::filesystem::path db_path;
  std::string session_id;
};

}  // namespace hearthkin
