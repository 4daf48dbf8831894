#pragma once

#include <string>
#include <string_view>

#include "core/app_error.h"

namespace hearthkin {

// The text before the first ";" (all of it without one), trimmed of white space.
std::string_view mime_essence(std::string_view mime_type);

// The file extension of the mime type's essence ("audio/webm;codecs=opus" gives "webm"),
// matched exactly and case-sensitively; `UnsupportedMime` with the essence otherwise.
AppResult<std::string> audio_extension_for_mime(std::string_view mime_type);

}  // namespace hearthkin
