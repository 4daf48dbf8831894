#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hearthkin {

// Whether the code point has the Unicode White_Space property (U+3000 included).
bool is_unicode_white_space(char32_t c);

// Both ends stripped of White_Space characters; inner blanks stay.
std::string_view trim_unicode(std::string_view text);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view text);

// Counting and cutting by code points, not bytes.
std::size_t char_count(std::string_view text);
std::string_view first_chars(std::string_view text, std::size_t count);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one for each maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

}  // namespace hearthkin
