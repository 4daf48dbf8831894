// libFuzzer target: the service's readers of outside input (the Basic header, the JSON
// bodies, the multipart upload, the e-mail address) must never crash or hang, and a form
// they accept must read back the same after it is written for the upstream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/basic_auth.h"
#include "proxy/email_address.h"
#include "proxy/forwarding.h"
#include "proxy/multipart_form.h"

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("round trip broken: %s\n", what);
  std::abort();
}

bool writable(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

void check_form(std::string_view body, std::string_view content_type) {
  auto boundary = hearthkin::proxy::form_boundary(content_type);
  if (!boundary)
    return;
  auto parts = hearthkin::proxy::parse_form(body, *boundary);
  if (!parts)
    return;
  const std::string fresh = "fuzz-boundary-0123456789";
  for (const auto& part : *parts) {
    // Texts the writer cannot carry unchanged, and data holding the new boundary.
    if (!writable(part.name) || (part.file_name && !writable(*part.file_name)) ||
        (part.content_type && !writable(*part.content_type)) ||
        part.data.find(fresh) != std::string::npos)
      return;
    if (part.content_type &&
        (part.content_type->empty() || part.content_type->front() == ' ' ||
         part.content_type->back() == ' ' || part.content_type->front() == '\t' ||
         part.content_type->back() == '\t'))
      return;
  }
  auto again = hearthkin::proxy::parse_form(hearthkin::proxy::build_form(*parts, fresh), fresh);
  if (!again || again->size() != parts->size())
    broken("form parts");
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto& a = (*parts)[i];
    const auto& b = (*again)[i];
    if (a.name != b.name || a.file_name != b.file_name || a.content_type != b.content_type ||
        a.data != b.data)
      broken("form part");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)hearthkin::proxy::parse_basic_authorization(input);
      break;
    case 1: {
      auto body = hearthkin::proxy::upstream_chat_body(std::string(input), "m");
      // What goes upstream is itself a request the service would accept.
      if (body && !hearthkin::proxy::upstream_chat_body(*body, "m"))
        broken("chat body");
      break;
    }
    case 2: {
      // The content type's header value, then a line feed, then the body.
      std::size_t split = input.find('\n');
      if (split == std::string_view::npos)
        break;
      check_form(input.substr(split + 1), input.substr(0, split));
      (void)hearthkin::proxy::upstream_transcription_form(std::string(input.substr(split + 1)),
                                                          std::string(input.substr(0, split)), "m");
      break;
    }
    default: {
      auto normal = hearthkin::proxy::normalize_email(input);
      if (normal && hearthkin::proxy::normalize_email(*normal) != normal)
        broken("e-mail address");
      break;
    }
  }
  return 0;
}
