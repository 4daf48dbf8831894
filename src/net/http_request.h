#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hearthkin {

// HTTP Basic (RFC 7617) over the two texts exactly as given.
struct BasicAuth {
  std::string user;
  std::string password;
};

// "Bearer " followed by the token unchanged.
struct BearerAuth {
  std::string token;
};

using HttpAuthorization = std::variant<std::monostate, BasicAuth, BearerAuth>;

struct HttpHeader {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body (RFC 7578).
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct MultipartForm {
  std::vector<FormPart> parts;
};

// What a reply body may hold unless the request says otherwise: chat and account
// replies are a few kilobytes.
inline constexpr std::size_t kDefaultMaxReplyBody = 4u << 20;

// An error reply's text is its first 1,200 characters, which never take more than four
// bytes each; the rest of the body is not taken in.
inline constexpr std::size_t kErrorBodyBytes = 1200 * 4;

// A POST: the body is none, raw bytes (with a Content-Type header of the caller's), or a
// form whose boundary changes with every request.
struct HttpRequest {
  std::string url;
  // Appended to the address's query in this order, form-urlencoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<HttpHeader> headers;
  std::variant<std::monostate, std::string, MultipartForm> body;
  HttpAuthorization authorization;
  // A password or key in the body. Such a request, like one with an authorization,
  // follows no redirect: the body would go to wherever the redirect points.
  bool carries_secret = false;
  // A 2xx body longer than this fails as a body error; an error reply's body is cut.
  std::size_t max_body = kDefaultMaxReplyBody;
  std::size_t max_error_body = kErrorBodyBytes;
};

// The Authorization value of HTTP Basic: "Basic " and the padded Base64 of "user:password".
std::string basic_authorization_value(const BasicAuth& auth);

}  // namespace hearthkin
