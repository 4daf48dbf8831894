// libFuzzer target: the configuration file's reader must never crash or hang, and every
// text it accepts must come back identically through each written form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "config/config_json.h"

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("round trip broken: %s\n", what);
  std::abort();
}

void check_round_trip(const hearthkin::PerchlingConfig& cfg) {
  auto pretty = hearthkin::serialize_config_pretty(cfg);
  if (!pretty)
    broken("an accepted record cannot be written");
  auto from_pretty = hearthkin::parse_config_text(*pretty);
  if (!from_pretty || !(*from_pretty == cfg))
    broken("pretty form");

  const std::string compact = hearthkin::serialize_config_compact(cfg);
  auto from_compact = hearthkin::parse_config_text(compact);
  if (!from_compact || !(*from_compact == cfg))
    broken("compact form");

  auto value = nlohmann::ordered_json::parse(compact, nullptr, false);
  if (value.is_discarded())
    broken("compact form is not JSON");
  auto from_value = hearthkin::parse_config_argument(value);
  if (!from_value || !(*from_value == cfg))
    broken("compact form as a parsed value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = hearthkin::parse_config_text(text);
  if (!cfg) {
    if (!cfg.error().position)
      broken("a failure on a text without its place");
    return 0;
  }
  check_round_trip(*cfg);
  // The start-up rewrite is stable: a second start writes the same record again.
  hearthkin::PerchlingConfig normalised = *cfg;
  hearthkin::normalize_loaded_config(normalised);
  hearthkin::PerchlingConfig again = normalised;
  hearthkin::normalize_loaded_config(again);
  if (!(again == normalised))
    broken("normalising twice");
  check_round_trip(normalised);
  return 0;
}
