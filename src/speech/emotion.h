#pragma once

#include <optional>
#include <string_view>

namespace hearthkin {

// The emotions the speech tuning knows; every other name changes nothing.
enum class Emotion { Happy, Sad, Angry, Confused, Surprised };

// Looks the name up after lower-casing it (no trimming): "joy" and "fun" count as happy.
// No name, or a name outside the table ("neutral" included), gives none.
std::optional<Emotion> find_emotion(std::optional<std::string_view> name);

}  // namespace hearthkin
