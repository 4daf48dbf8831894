#include "speech/emotion.h"

#include <array>
#include <string>
#include <utility>

namespace hearthkin {

namespace {

constexpr std::array<std::pair<std::string_view, Emotion>, 7> kNames{{
    {"joy", Emotion::Happy},
    {"fun", Emotion::Happy},
    {"happy", Emotion::Happy},
    {"sad", Emotion::Sad},
    {"angry", Emotion::Angry},
    {"confused", Emotion::Confused},
    {"surprised", Emotion::Surprised},
}};

// Lower-cases ASCII letters only. Full Unicode lower-casing gives the same lookup: the
// only other characters whose lower case is ASCII are U+212A (to "k", a letter no name
// has) and U+0130 (to "i" plus a combining dot, which no name has).
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

std::optional<Emotion> find_emotion(std::optional<std::string_view> name) {
  if (!name) {
    return std::nullopt;
  }
  std::string lowered = ascii_lower(*name);
  for (const auto& [key, emotion] : kNames) {
    if (key == lowered) {
      return emotion;
    }
  }
  return std::nullopt;
}

}  // namespace hearthkin
