/*
 * Fixed application names; the identifier also names its per-user folders.
 */
#pragma once

namespace hearthkin {

inline constexpr const char* kProductName = "Hearthkin";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "com.orrindale-v.hearthkin";

}  // namespace hearthkin
