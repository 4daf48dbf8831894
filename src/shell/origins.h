#pragma once

#include <string>
#include <string_view>

namespace hearthkin {

// The page's own origin: a secure custom scheme answered from the asset table.
inline constexpr std::string_view kPageScheme = "hearthkin";
// Local files inside the allowed scope, one absolute path percent-encoded into the URL path.
inline constexpr std::string_view kLocalFileScheme = "hearthkin-file";
inline constexpr std::string_view kOriginHost = "localhost";

// "hearthkin://localhost", as the page's origin is written in headers.
std::string page_origin();

// "hearthkin://localhost/" followed by a page path such as "index.html".
std::string page_url(std::string_view page);

// Whether a URL belongs to the page's own origin (scheme and host, any path).
bool is_page_origin(std::string_view url);

// Whether the window may show a URL: only the page's own origin (and the empty page), so that
// a dropped file or a stray link never replaces the page, and with it the bridge's only caller.
bool navigation_allowed(std::string_view url);

}  // namespace hearthkin
