#include "shell/origins.h"

namespace hearthkin {

std::string page_origin() {
  return std::string(kPageScheme) + "://" + std::string(kOriginHost);
}

std::string page_url(std::string_view page) {
  return page_origin() + "/" + std::string(page);
}

bool is_page_origin(std::string_view url) {
  std::string prefix = page_origin();
  if (url.substr(0, prefix.size()) != prefix) {
    return false;
  }
  // The authority must end right after the host: no port, no "localhost.evil".
  return url.size() == prefix.size() || url[prefix.size()] == '/' || url[prefix.size()] == '?' ||
         url[prefix.size()] == '#';
}

bool navigation_allowed(std::string_view url) {
  return is_page_origin(url) || url == "about:blank";
}

}  // namespace hearthkin
