#pragma once

#include <string>
#include <string_view>

namespace hearthkin {

// application/x-www-form-urlencoded serialisation of one name or value over its UTF-8
// bytes: ASCII letters, digits and "*-._" stay, a space becomes "+", every other byte
// "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

}  // namespace hearthkin
