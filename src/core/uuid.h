#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/app_error.h"

namespace hearthkin {

// Version-4 UUID text (36 lower-case characters) from 16 bytes of the OS random source.
AppResult<std::string> new_uuid_v4();

// The text form of 16 given bytes with the version and variant bits set.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

}  // namespace hearthkin
