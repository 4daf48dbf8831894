/*
 * Reads and writes multipart/form-data bodies. form_boundary takes the boundary from a
 * Content-Type value, and read_form walks the body one delimiter at a time, giving parts whose
 * data are views into that body, so they last only as long as the body does. parse_form copies
 * those parts into owning FormPart values. form_part_head, form_end and build_form write parts
 * back out, escaping their quoted parameters the way parameter reads them back. Header names and
 * parameter keys compare without regard to ASCII case.
 */
#include "proxy/upstream/multipart_form.h"

namespace hearthkin::proxy {
namespace {

// ASCII only and locale-free, so bytes outside A–Z, UTF-8 included, compare as they are.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i]))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Reads `key=value` and `key="value"` parameters after the first ";".
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // Each round starts at a ';'. A parameter with no '=' before the next ';' is skipped, and a
  // round that finds no further ';' ends the loop.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
      ++i;
    std::size_t equals = header.find('=', i);
    std::size_t semicolon = header.find(';', i);
    if (equals == std::string_view::npos ||
        (semicolon != std::string_view::npos && semicolon < equals)) {
      i = semicolon;
      continue;
    }
    std::string_view name = trim(header.substr(i, equals - i));
    std::string value;
    i = equals + 1;
    // A quoted value may hold ';' and '=', and a backslash keeps the byte after it: name="a\"b"
    // gives a"b. A quote that never closes answers none for the whole header.
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size())
          ++i;
        value.push_back(header[i]);
        ++i;
      }
      if (i >= header.size())
        return std::nullopt;
      // Whatever stands between the closing quote and the next ';' is ignored.
      i = header.find(';', i);
    } else {
      std::size_t end = header.find(';', i);
      value = std::string(
          trim(header.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    // Equal length first, so the key "name" does not match "filename". The first parameter of that
    // name wins.
    if (name.size() == key.size() && starts_with_nocase(name, key))
      return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  // Only the text before the first ';' must be exactly multipart/form-data (19 characters), in any
  // case.
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  if (essence.size() != 19 || !starts_with_nocase(essence, "multipart/form-data"))
    return std::nullopt;
  auto boundary = parameter(content_type, "boundary");
  // An empty boundary, or one longer than 70 characters, is refused.
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return std::nullopt;
  return boundary;
}

Result<std::vector<FormField>, FormFault> read_form(std::string_view body,
                                                    std::string_view boundary,
                                                    std::size_t max_parts) {
  const std::string delimiter = "--" + std::string(boundary);
  const auto malformed = fail(FormFault::Malformed);
  std::vector<FormField> parts;
  std::size_t pos = body.find(delimiter);
  // A preamble may come before the first delimiter, but only when it ends in CRLF. A body with no
  // delimiter at all is malformed.
  if (pos != 0 && (pos == std::string_view::npos || pos < 2 || body.substr(pos - 2, 2) != "\r\n"))
    return malformed;
  pos += delimiter.size();
  while (true) {
    // "--" after a delimiter closes the form; the epilogue after it is not read.
    if (body.substr(pos, 2) == "--")
      return parts;
    if (body.substr(pos, 2) != "\r\n")
      return malformed;
    // Checked before a part is read, so with max_parts 8 the body fails only when a ninth part
    // begins.
    if (parts.size() >= max_parts)
      return fail(FormFault::TooManyParts);
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos)
      return malformed;
    FormField part;
    bool disposition = false;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      std::size_t line_end = head.find("\r\n", line_start);
      std::string_view line =
          head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                     : line_end - line_start);
      // 20 is the length of "content-disposition:". A later such line replaces the name and
      // filename of an earlier one.
      if (starts_with_nocase(line, "content-disposition:")) {
        std::string_view value = trim(line.substr(20));
        if (!starts_with_nocase(value, "form-data"))
          return malformed;
        auto name = parameter(value, "name");
        if (!name)
          return malformed;
        part.name = *name;
        part.file_name = parameter(value, "filename");
        disposition = true;
      } else if (starts_with_nocase(line, "content-type:")) {
        // 13 is the length of "content-type:".
        part.content_type = std::string(trim(line.substr(13)));
      }
      if (line_end == std::string_view::npos)
        break;
      line_start = line_end + 2;
    }
    if (!disposition)
      return malformed;
    std::size_t data_start = head_end + 4;
    // The CRLF before the next delimiter belongs to that delimiter, not to the data.
    std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos)
      return malformed;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

std::optional<std::vector<FormPart>> parse_form(std::string_view body, std::string_view boundary) {
  // No limit, so this call never meets TooManyParts; every fault reads as none.
  auto fields = read_form(body, boundary, static_cast<std::size_t>(-1));
  if (!fields)
    return std::nullopt;
  std::vector<FormPart> parts;
  for (FormField& field : *fields) {
    parts.push_back(FormPart{std::move(field.name), std::move(field.file_name),
                             std::move(field.content_type), std::string(field.data)});
  }
  return parts;
}

std::string form_part_head(const FormPart& part, std::string_view boundary) {
  // Drops CR and LF so that a name cannot end the header line, and escapes what parameter
  // unescapes.
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\')
        out.push_back('\\');
      if (c != '\r' && c != '\n')
        out.push_back(c);
    }
    return out + "\"";
  };
  std::string head = "--" + std::string(boundary) + "\r\n";
  head += "Content-Disposition: form-data; name=" + quoted(part.name);
  if (part.file_name)
    head += "; filename=" + quoted(*part.file_name);
  head += "\r\n";
  if (part.content_type) {
    std::string type;
    for (char c : *part.content_type) {
      if (c != '\r' && c != '\n')
        type.push_back(c);
    }
    head += "Content-Type: " + type + "\r\n";
  }
  return head + "\r\n";
}

std::string form_end(std::string_view boundary) {
  return "--" + std::string(boundary) + "--\r\n";
}

std::string build_form(const std::vector<FormPart>& parts, std::string_view boundary) {
  std::string body;
  for (const FormPart& part : parts)
    body += form_part_head(part, boundary) + part.data + "\r\n";
  return body + form_end(boundary);
}

}  // namespace hearthkin::proxy
