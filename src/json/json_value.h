#pragma once

#include <nlohmann/json.hpp>

namespace hearthkin {

// JSON values as this program passes them around: members keep the order they were
// written in, so records reach the page in declaration order.
using JsonValue = nlohmann::ordered_json;

}  // namespace hearthkin
