#pragma once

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

// A POST: the body is none, raw bytes (with a Content-Type header of the caller's), or a
// form whose boundary changes with every request.
struct HttpRequest {
  std::string url;
  // Appended to the address's query in this order, form-urlencoded.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<HttpHeader> headers;
  std::variant<std::monostate, std::string, MultipartForm> body;
  HttpAuthorization authorization;
};

// The Authorization value of HTTP Basic: "Basic " and the padded Base64 of "user:password".
std::string basic_authorization_value(const BasicAuth& auth);

}  // namespace hearthkin
