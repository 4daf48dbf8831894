/*
 * Tunes a VOICEVOX audio query for an emotion by adding a fixed delta to each of four scale
 * members and clamping the sum. apply_emotion_to_query looks up the emotion, takes its row of
 * deltas and calls adjust_query_number once for each member.
 */
#include "speech/query_tuning.h"

#include <string>

#include "speech/emotion.h"

namespace hearthkin {

namespace {

struct QueryDeltas {
  double speed;
  double pitch;
  double intonation;
  double volume;
};

QueryDeltas deltas_for(Emotion emotion) {
  switch (emotion) {
    case Emotion::Happy:
      return {0.1, 0.08, 0.2, 0.1};
    case Emotion::Sad:
      return {-0.15, -0.06, -0.15, -0.05};
    case Emotion::Angry:
      return {0.2, 0.05, 0.25, 0.15};
    case Emotion::Confused:
      return {-0.05, -0.02, -0.05, -0.05};
    case Emotion::Surprised:
      return {0.12, 0.12, 0.3, 0.05};
  }
  // Not reached from apply_emotion_to_query, since find_emotion only returns the five named
  // emotions.
  return {0.0, 0.0, 0.0, 0.0};
}

}  // namespace

void adjust_query_number(AudioQuery& query, std::string_view member, double delta, double lower,
                         double upper) {
  if (!query.is_object()) {
    return;
  }
  std::string name(member);
  double current = 1.0;
  auto it = query.find(name);
  if (it != query.end() && it->is_number()) {
    current = it->get<double>();
  }
  // Example: a pitchScale of 0.1 plus the happy delta 0.08 gives 0.18, which is clamped to 0.15. A
  // missing speedScale with happy gives 1.0 + 0.1 = 1.1.
  double next = current + delta;
  if (next < lower) {
    next = lower;
  }
  if (next > upper) {
    next = upper;
  }
  // Assigning a double keeps the member a float, so 2.0 is written as 2.0.
  query[name] = next;
}

void apply_emotion_to_query(AudioQuery& query, std::optional<std::string_view> emotion) {
  std::optional<Emotion> found = find_emotion(emotion);
  if (!found) {
    return;
  }
  QueryDeltas d = deltas_for(*found);
  // Example: sad on a speedScale of 0.6 gives 0.45, which is raised to the floor of 0.5.
  adjust_query_number(query, "speedScale", d.speed, 0.5, 2.0);
  adjust_query_number(query, "pitchScale", d.pitch, -0.15, 0.15);
  adjust_query_number(query, "intonationScale", d.intonation, 0.5, 2.0);
  adjust_query_number(query, "volumeScale", d.volume, 0.0, 2.0);
}

}  // namespace hearthkin
