/*
 * Declares the configuration record and its parts as plain value types: strings, enums, flags and
 * unsigned counters. Each part has a defaulted operator==, so two whole records compare equal only
 * when every nested member matches. Copying a record copies every member.
 */
#pragma once

#include <cstdint>
#include <string>

namespace hearthkin {

enum class Provider { OpenAi, Grok };
enum class Preset { Zundamon, Normal, Custom };
enum class UserStatus { Working, Work, Gaming, WatchingVideo, Idle };

struct OpenAiConfig {
  std::string api_key;
  std::string chat_model;
  std::string transcription_model;
  std::string base_url;
  bool operator==(const OpenAiConfig&) const = default;
};

struct GrokConfig {
  std::string api_key;
  std::string chat_model;
  std::string base_url;
  bool operator==(const GrokConfig&) const = default;
};

struct PersonaConfig {
  Preset preset = Preset::Zundamon;
  std::string custom_text;
  bool operator==(const PersonaConfig&) const = default;
};

struct ProactiveConfig {
  bool enabled = false;
  // These defaults equal default_config's. After loading, normalize_loaded_config keeps
  // interval_minutes above 4 and daily_max within 1 to 100.
  std::uint32_t interval_minutes = 120;
  std::uint32_t daily_max = 100;
  bool operator==(const ProactiveConfig&) const = default;
};

struct TtsConfig {
  std::string engine;
  std::string base_url;
  std::string voice;
  // The rate is unsigned and is written as an unsigned integer.
  std::uint32_t rate = 180;
  bool operator==(const TtsConfig&) const = default;
};

struct MemoryConfig {
  bool enabled = true;
  // This is the only 64-bit counter; the other counts are 32-bit.
  std::uint64_t max_recent_turns = 12;
  bool operator==(const MemoryConfig&) const = default;
};

// The whole configuration record; members in the order of the written JSON.
struct PerchlingConfig {
  Provider provider = Provider::OpenAi;
  OpenAiConfig openai;
  GrokConfig grok;
  PersonaConfig persona;
  UserStatus status = UserStatus::Working;
  ProactiveConfig proactive;
  bool gaze_follow_cursor = false;
  TtsConfig tts;
  MemoryConfig memory;
  // The defaulted comparison goes through every nested struct's own operator==.
  bool operator==(const PerchlingConfig&) const = default;
};

}  // namespace hearthkin
