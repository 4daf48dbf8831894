#pragma once

#include <string>

#include "config/perchling_config.h"

namespace hearthkin {

// The whole record built from the default values.
PerchlingConfig default_config();

// The voice a `tts` without `voice` takes: the VOICEVOX speaker "3".
std::string default_tts_voice();

// A deep copy, member by member.
PerchlingConfig clone_config(const PerchlingConfig& cfg);

}  // namespace hearthkin
