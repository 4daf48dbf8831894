#pragma once

namespace hearthkin {

// The system tools, started by name from the executable search path.
inline constexpr const char* kSayTool = "say";
inline constexpr const char* kConvertTool = "afconvert";
inline constexpr const char* kKillTool = "kill";
// Ends the tools' options, so a text that starts with "-" is still spoken.
inline constexpr const char* kEndOfOptions = "--";

}  // namespace hearthkin
