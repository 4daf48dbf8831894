/*
 * URI helpers on GLib's GUri: paths and origins come from a parse that keeps percent-encoding, the
 * scheme from a peek without a full parse, and percent_decode undoes %XX escapes by hand.
 */
#include "shell/uri_text.h"

#include <glib.h>

#include "glib/glib_handle.h"

namespace hearthkin {

namespace {

using GUriHandle = GHandle<GUri, g_uri_unref>;

// Every part but the host stays percent-encoded as it was written. Relaxed, because WebKit
// hands over a "%" that is not an escape as it is, and such a URL still has its path.
constexpr auto kUriFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);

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

std::string uri_path(std::string_view uri) {
  std::string text(uri);
  GUriHandle parsed(g_uri_parse(text.c_str(), kUriFlags, nullptr));
  // A URL GLib cannot parse yields an empty path.
  return parsed != nullptr ? std::string(g_uri_get_path(parsed.get())) : std::string();
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs both hex digits inside the text; a '%' with fewer than two characters after
    // it, or a non-hex pair, is copied as is. For example "a%41" becomes "aA", while "%4" stays.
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

bool uri_has_origin(std::string_view uri, std::string_view scheme, std::string_view host) {
  std::string text(uri);
  GUriHandle parsed(g_uri_parse(text.c_str(), kUriFlags, nullptr));
  if (parsed == nullptr) {
    return false;
  }
  const char* parsed_host = g_uri_get_host(parsed.get());
  return g_uri_get_scheme(parsed.get()) == scheme && parsed_host != nullptr &&
         parsed_host == host && g_uri_get_userinfo(parsed.get()) == nullptr &&
         g_uri_get_port(parsed.get()) == -1;
}

std::string uri_scheme(std::string_view uri) {
  std::string text(uri);
  const char* scheme = g_uri_peek_scheme(text.c_str());
  return scheme != nullptr ? std::string(scheme) : std::string();
}

}  // namespace hearthkin
