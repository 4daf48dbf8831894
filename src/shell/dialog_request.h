#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/invoke.h"
#include "core/result.h"

namespace hearthkin {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

// The page's request for the file-open dialog.
struct OpenDialogRequest {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

// The page's request for a message or a confirmation dialog.
struct MessageDialogRequest {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::Info;
};

Result<OpenDialogRequest, std::string> read_open_dialog_request(std::string_view operation,
                                                                const InvokePayload& payload);
Result<MessageDialogRequest, std::string> read_message_dialog_request(std::string_view operation,
                                                                      const InvokePayload& payload);

// The glob pattern that matches one extension in any letter case ("vrm" gives "*.[vV][rR][mM]").
std::string extension_pattern(std::string_view extension);

}  // namespace hearthkin
