#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace hearthkin::proxy {

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// The boundary of a "multipart/form-data; boundary=..." header value; none otherwise.
std::optional<std::string> form_boundary(std::string_view content_type);

// A part whose data stays in the body it was read from.
struct FormField {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string_view data;
};

enum class FormFault { Malformed, TooManyParts };

// The parts of a multipart/form-data body (RFC 7578), at most `max_parts` of them: the
// reading stops at the first part past it.
Result<std::vector<FormField>, FormFault> read_form(std::string_view body,
                                                    std::string_view boundary,
                                                    std::size_t max_parts);

// The parts of a multipart/form-data body (RFC 7578); none when it is malformed.
std::optional<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary);

// A body of the parts under the boundary, which must not occur in any part.
std::string build_form(const std::vector<FormPart>& parts, std::string_view boundary);

// The delimiter and header lines that open a part, up to its data (whose own bytes the
// part does not need to hold), and the delimiter that closes the form after the data of
// the last part.
std::string form_part_head(const FormPart& part, std::string_view boundary);
std::string form_end(std::string_view boundary);

}  // namespace hearthkin::proxy
