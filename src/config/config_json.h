#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/perchling_config.h"
#include "core/app_error.h"
#include "core/result.h"
#include "json/json_error.h"

namespace hearthkin {

// The texts the enums are written and read as.
std::string_view provider_text(Provider provider);
std::string_view preset_text(Preset preset);
std::string_view user_status_text(UserStatus status);

// The file's form: two-space indentation, members in declaration order, no line feed
// after the last brace. Fails with `Json` when a text is not valid UTF-8.
AppResult<std::string> serialize_config_pretty(const PerchlingConfig& cfg);

// The same members without any white space.
std::string serialize_config_compact(const PerchlingConfig& cfg);

// Reads the file's text; failures carry " at line L column C".
Result<PerchlingConfig, JsonError> parse_config_text(std::string_view text);

// Reads an already-parsed value (the `cfg` argument of save_config); no positions.
Result<PerchlingConfig, JsonError> parse_config_argument(const nlohmann::ordered_json& value);

}  // namespace hearthkin
