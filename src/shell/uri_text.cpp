#include "shell/uri_text.h"

#include <cctype>

namespace hearthkin {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string_view uri_path(std::string_view uri) {
  auto end = uri.find_first_of("?#");
  if (end != std::string_view::npos) {
    uri = uri.substr(0, end);
  }
  auto scheme_end = uri.find("://");
  if (scheme_end != std::string_view::npos) {
    auto path_start = uri.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? std::string_view() : uri.substr(path_start);
  }
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? uri : uri.substr(colon + 1);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string uri_scheme(std::string_view uri) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  std::string scheme;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    auto c = static_cast<unsigned char>(uri[i]);
    if (c == ':') {
      return i == 0 ? std::string() : scheme;
    }
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) {
      return {};
    }
    scheme += static_cast<char>(std::tolower(c));
  }
  return {};
}

}  // namespace hearthkin
