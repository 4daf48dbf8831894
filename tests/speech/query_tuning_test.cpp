/*
 * Tests apply_emotion_to_query and adjust_query_number on AudioQuery. An emotion matching a table
 * row (in any case, with "joy" tuned the same as "happy") adds fixed amounts to four scale members
 * and clamps each sum. A missing or non-number member counts as 1.0. An unknown emotion, no
 * emotion or a non-object query changes nothing, and dump always writes object members in byte
 * order of their names.
 */
#include "speech/query_tuning.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hearthkin {
namespace {

// Parses, tunes and dumps, so each expectation is the rewritten text.
std::string tuned(const std::string& query, std::optional<std::string_view> emotion) {
  AudioQuery q = AudioQuery::parse(query);
  apply_emotion_to_query(q, emotion);
  return q.dump();
}

constexpr const char* kNeutralQuery =
    R"({"volumeScale":1.0,"speedScale":1.0,"pitchScale":0.0,"intonationScale":1.0})";

struct TuneCase {
  const char* query;
  std::optional<std::string_view> emotion;
  const char* expected;
};

TEST(QueryTuningTest, AppliesTheEmotionTableAndBounds) {
  // Worked bounds: angry speed 1.95 is capped at 2.0. Sad volume 0.02 − 0.05 falls to the 0.0
  // floor, sad speed 0.6 and intonation 0.55 both drop below and are raised to 0.5, and surprised
  // pitch 0.1 + 0.12 is capped at 0.15. A pitch counted as 1.0 plus 0.08 is also capped at 0.15.
  const TuneCase cases[] = {
      {kNeutralQuery, "surprised",
       R"({"intonationScale":1.3,"pitchScale":0.12,"speedScale":1.12,"volumeScale":1.05})"},
      {kNeutralQuery, "HAPPY",
       R"({"intonationScale":1.2,"pitchScale":0.08,"speedScale":1.1,"volumeScale":1.1})"},
      {kNeutralQuery, "joy",
       R"({"intonationScale":1.2,"pitchScale":0.08,"speedScale":1.1,"volumeScale":1.1})"},
      {kNeutralQuery, "sad",
       R"({"intonationScale":0.85,"pitchScale":-0.06,"speedScale":0.85,"volumeScale":0.95})"},
      {kNeutralQuery, "confused",
       R"({"intonationScale":0.95,"pitchScale":-0.02,"speedScale":0.95,"volumeScale":0.95})"},
      // Bounds: each sum is clamped.
      {R"({"speedScale":1.95})", "angry",
       R"({"intonationScale":1.25,"pitchScale":0.15,"speedScale":2.0,"volumeScale":1.15})"},
      {R"({"volumeScale":0.02,"pitchScale":0,"speedScale":0.6,"intonationScale":0.55})", "sad",
       R"({"intonationScale":0.5,"pitchScale":-0.06,"speedScale":0.5,"volumeScale":0.0})"},
      {R"({"pitchScale":0.1,"speedScale":1,"intonationScale":1,"volumeScale":1})", "surprised",
       R"({"intonationScale":1.3,"pitchScale":0.15,"speedScale":1.12,"volumeScale":1.05})"},
      // A missing member, or one that is not a number, counts as 1.0.
      {R"({"speedScale":1,"intonationScale":1,"volumeScale":1})", "happy",
       R"({"intonationScale":1.2,"pitchScale":0.15,"speedScale":1.1,"volumeScale":1.1})"},
      {R"({"speedScale":"fast","pitchScale":null,"intonationScale":[1],"volumeScale":true})", "joy",
       R"({"intonationScale":1.2,"pitchScale":0.15,"speedScale":1.1,"volumeScale":1.1})"},
      // No row: nothing changes, integers stay integers.
      {R"({"speedScale":1,"b":2})", "neutral", R"({"b":2,"speedScale":1})"},
      {R"({"speedScale":1,"b":2})", "happy ", R"({"b":2,"speedScale":1})"},
      {R"({"speedScale":1,"b":2})", std::nullopt, R"({"b":2,"speedScale":1})"},
      // Not an object: passed on untuned.
      {R"([1,{"speedScale":1.0}])", "happy", R"([1,{"speedScale":1.0}])"},
      {R"("text")", "angry", R"("text")"},
  };
  for (const TuneCase& c : cases) {
    EXPECT_EQ(tuned(c.query, c.emotion), c.expected)
        << c.query << " / " << c.emotion.value_or("<none>");
  }
}

TEST(QueryTuningTest, KeepsOtherMembersAndWritesTunedOnesAsFloats) {
  AudioQuery q = AudioQuery::parse(
      R"({"speedScale":2,"accent_phrases":[{"moras":[{"text":"コ","pitch":5.5}]}],)"
      R"("outputSamplingRate":24000,"kana":"こ\"ん","big":18446744073709551615})");
  // speedScale gets 0.0 added and is kept within 0.5 to 2.0, so the integer 2 is written back as
  // the float 2.0. Every other member keeps its value, including the largest 64-bit unsigned
  // integer and the escaped quote, and nested objects are sorted by name too.
  adjust_query_number(q, "speedScale", 0.0, 0.5, 2.0);
  EXPECT_EQ(q.dump(), R"({"accent_phrases":[{"moras":[{"pitch":5.5,"text":"コ"}]}],)"
                      R"("big":18446744073709551615,"kana":"こ\"ん","outputSamplingRate":24000,)"
                      R"("speedScale":2.0})");
}

}  // namespace
}  // namespace hearthkin
