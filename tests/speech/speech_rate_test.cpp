/*
 * Table test of speech_rate_for_emotion: base rate, optional emotion, expected rate.
 */
#include "speech/speech_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace hearthkin {
namespace {

struct RateCase {
  std::uint32_t rate;
  std::optional<std::string_view> emotion;
  std::uint32_t expected;
};

TEST(SpeechRateTest, ShiftsByEmotionWithinBounds) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // At 180, matching ignores case but not a trailing space, and an unknown, empty or absent
  // emotion keeps the rate. Results stay within 80 to 400: 100 with sad gives 80, 50 rises to 80,
  // and rates near the uint32 maximum give 400 without wrapping.
  const RateCase cases[] = {
      {180, "HAPPY", 205},
      {180, "happy", 205},
      {180, "joy", 205},
      {180, "Fun", 205},
      {180, "sad", 145},
      {180, "angry", 220},
      {180, "confused", 165},
      {180, "surprised", 210},
      {180, "neutral", 180},
      {180, "happy ", 180},
      {180, "", 180},
      {180, std::nullopt, 180},
      {100, "sad", 80},
      {390, "angry", 400},
      {50, std::nullopt, 80},
      {80, std::nullopt, 80},
      {81, std::nullopt, 81},
      {399, std::nullopt, 399},
      {0, "sad", 80},
      {kMax, "sad", 400},
      {kMax, "angry", 400},
      {kMax, std::nullopt, 400},
      {kMax - 10, "confused", 400},
  };
  for (const RateCase& c : cases) {
    EXPECT_EQ(speech_rate_for_emotion(c.rate, c.emotion), c.expected)
        << c.rate << " " << c.emotion.value_or("<none>");
  }
}

}  // namespace
}  // namespace hearthkin
