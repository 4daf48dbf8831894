#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hearthkin::proxy {

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// The boundary of a "multipart/form-data; boundary=..." header value; none otherwise.
std::optional<std::string> form_boundary(std::string_view content_type);

// The parts of a multipart/form-data body (RFC 7578); none when it is malformed.
std::optional<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary);

// A body of the parts under the boundary, which must not occur in any part.
std::string build_form(const std::vector<FormPart>& parts, std::string_view boundary);

}  // namespace hearthkin::proxy
