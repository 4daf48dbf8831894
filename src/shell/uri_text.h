#pragma once

#include <string>
#include <string_view>

namespace hearthkin {

// The path of an absolute URI, still percent-encoded, without query and fragment
// ("hearthkin://localhost/a%20b?x" gives "/a%20b"). Empty when the URI has no path.
std::string_view uri_path(std::string_view uri);

// Decodes every %XX escape; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The scheme of a URI in lower case, or empty when the text does not start with one.
std::string uri_scheme(std::string_view uri);

}  // namespace hearthkin
