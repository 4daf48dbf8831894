#pragma once

#include <string>
#include <string_view>

namespace hearthkin {

// The path of an absolute URI, still percent-encoded, without query and fragment
// ("hearthkin://localhost/a%20b?x" gives "/a%20b"). Empty when the URI has no path or is
// not an absolute URI.
std::string uri_path(std::string_view uri);

// Decodes every %XX escape; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Whether an absolute URI's scheme is `scheme` and its authority exactly `host`: no user,
// no port, no longer host ("localhost.evil").
bool uri_has_origin(std::string_view uri, std::string_view scheme, std::string_view host);

// The scheme of a URI in lower case, or empty when the text does not start with one.
std::string uri_scheme(std::string_view uri);

}  // namespace hearthkin
