/*
 * Shifts the speech tool's rate by a fixed step for each emotion and clamps the sum to 80..400.
 * For example, rate 100 with Sad gives 100 - 35 = 65, which becomes 80, and rate 390 with Angry
 * gives 430, which becomes 400.
 */
#include "speech/speech_rate.h"

#include <cstdint>

#include "speech/emotion.h"

namespace hearthkin {

namespace {

constexpr std::int64_t kMinRate = 80;
constexpr std::int64_t kMaxRate = 400;

// When no Emotion is found, the delta is 0, so only the clamp changes the rate.
std::int64_t rate_delta(std::optional<Emotion> emotion) {
  if (!emotion) {
    return 0;
  }
  switch (*emotion) {
    case Emotion::Happy:
      return 25;
    case Emotion::Sad:
      return -35;
    case Emotion::Angry:
      return 40;
    case Emotion::Confused:
      return -15;
    case Emotion::Surprised:
      return 30;
  }
  // Reached only for an enum value that none of the cases name.
  return 0;
}

}  // namespace

std::uint32_t speech_rate_for_emotion(std::uint32_t rate, std::optional<std::string_view> emotion) {
  // Signed and wide enough for every u32 rate plus a negative delta.
  std::int64_t sum = static_cast<std::int64_t>(rate) + rate_delta(find_emotion(emotion));
  if (sum <= kMinRate) {
    return static_cast<std::uint32_t>(kMinRate);
  }
  if (sum >= kMaxRate) {
    return static_cast<std::uint32_t>(kMaxRate);
  }
  return static_cast<std::uint32_t>(sum);
}

}  // namespace hearthkin
