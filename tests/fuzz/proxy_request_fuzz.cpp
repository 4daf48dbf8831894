// libFuzzer target: the service's readers of outside input (the Basic header, the JSON
// bodies, the multipart upload, the e-mail address) must never crash or hang, a form they
// accept must read back the same after it is written for the upstream, and a chat body
// they accept must go upstream as nothing but roles, contents and a bounded temperature.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/accounts/basic_auth.h"
#include "proxy/accounts/email_address.h"
#include "proxy/core/json_body.h"
#include "proxy/upstream/forwarding.h"
#include "proxy/upstream/multipart_form.h"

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

bool allowed_role(const nlohmann::json& role) {
  return role == "system" || role == "user" || role == "assistant";
}

void check_chat(std::string_view input) {
  auto body = hearthkin::proxy::upstream_chat_body(std::string(input), "m");
  if (!body) {
    if (body.error().empty())
      broken("chat refusal without a reason");
    return;
  }
  if (!hearthkin::proxy::json_depth_within(input))
    broken("chat body accepted past the depth limit");
  // Safe to read whole now: its depth is bounded.
  auto sent = nlohmann::json::parse(input, nullptr, false);
  // object > "messages" list > message object, and nothing deeper.
  if (!hearthkin::proxy::json_depth_within(*body, 3))
    broken("chat body nests too deep");
  auto upstream = hearthkin::proxy::parse_json_body(*body);
  if (!upstream || !upstream->is_object() || sent.is_discarded() || !sent.is_object())
    broken("chat body is not an object");
  const bool tempered = sent.contains("temperature");
  if (upstream->size() != (tempered ? 3u : 2u) || upstream->value("model", "") != "m" ||
      !upstream->contains("messages") || upstream->contains("temperature") != tempered)
    broken("chat body members");
  if (tempered) {
    const auto& t = (*upstream)["temperature"];
    if (!t.is_number() || !std::isfinite(t.get<double>()) || t.get<double>() < 0.0 ||
        t.get<double>() > 2.0 || t != sent["temperature"])
      broken("chat temperature");
  }
  const auto& messages = (*upstream)["messages"];
  const auto& asked = sent["messages"];
  if (!messages.is_array() || messages.empty() || !asked.is_array() ||
      messages.size() != asked.size())
    broken("chat messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (!m.is_object() || m.size() != 2 || !m.contains("role") || !allowed_role(m["role"]) ||
        !m.contains("content") || !m["content"].is_string() || m["role"] != asked[i]["role"] ||
        m["content"] != asked[i]["content"])
      broken("chat message");
  }
  // What goes upstream is itself a request the service would forward unchanged.
  auto again = hearthkin::proxy::upstream_chat_body(*body, "m");
  if (!again || *again != *body)
    broken("chat body");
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
    case 1:
      check_chat(input);
      break;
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
