#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hearthkin {

// The VOICEVOX audio query as parsed. The default object keeps members in byte order of
// their names, the order the engine gets them back in.
using AudioQuery = nlohmann::json;

// Shifts the four voice parameters by the emotion's row of the tuning table, each kept
// within its bounds. No emotion, or one outside the table, changes nothing.
void apply_emotion_to_query(AudioQuery& query, std::optional<std::string_view> emotion);

// Adds delta to one numeric member (a missing or non-numeric member counts as 1.0), clamps
// to [lower, upper] and stores the result as a floating-point number. A query that is not
// an object stays as it is.
void adjust_query_number(AudioQuery& query, std::string_view member, double delta, double lower,
                         double upper);

}  // namespace hearthkin
