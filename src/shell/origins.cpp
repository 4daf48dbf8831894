/*
 * Builds the page's origin and page URLs from the scheme and host constants, and tests URLs
 * against that origin through the shared URI parser.
 */
#include "shell/origins.h"

#include "shell/uri_text.h"

namespace hearthkin {

std::string page_origin() {
  return std::string(kPageScheme) + "://" + std::string(kOriginHost);
}

std::string page_url(std::string_view page) {
  return page_origin() + "/" + std::string(page);
}

bool is_page_origin(std::string_view url) {
  return uri_has_origin(url, kPageScheme, kOriginHost);
}

bool navigation_allowed(std::string_view url) {
  return is_page_origin(url) || url == "about:blank";
}

}  // namespace hearthkin
