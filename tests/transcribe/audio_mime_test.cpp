/*
 * Table-driven check of the two MIME helpers. For each input, the essence is the text before the
 * first semicolon with surrounding whitespace removed. The extension lookup either maps that
 * essence or refuses it with a message naming the essence, not the raw input.
 */
#include "transcribe/audio_mime.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

struct MimeCase {
  const char* mime;
  const char* extension;  // null: refused
  const char* essence;
};

TEST(AudioMimeTest, ExtensionOfTheTrimmedEssence) {
  // Case matters ("AUDIO/WEBM" is refused), and trimming also removes the ideographic space and
  // tabs while inner spaces are kept. Both audio/mp4 and audio/x-m4a map to m4a, while audio/x-wav
  // has no mapping.
  const MimeCase cases[] = {
      {"audio/webm;codecs=opus", "webm", "audio/webm"},
      {"audio/webm; codecs=opus", "webm", "audio/webm"},
      {" audio/ogg ", "ogg", "audio/ogg"},
      {"\u3000audio/ogg\t;codecs=opus", "ogg", "audio/ogg"},
      {"audio/wav", "wav", "audio/wav"},
      {"audio/mp4", "m4a", "audio/mp4"},
      {"audio/x-m4a", "m4a", "audio/x-m4a"},
      {"audio/mpeg", "mp3", "audio/mpeg"},
      {"AUDIO/WEBM", nullptr, "AUDIO/WEBM"},
      {"", nullptr, ""},
      {";codecs=opus", nullptr, ""},
      {"audio/webm ;", "webm", "audio/webm"},
      {"audio/x-wav", nullptr, "audio/x-wav"},
      {"audio/ web m", nullptr, "audio/ web m"},
  };
  for (const MimeCase& c : cases) {
    EXPECT_EQ(mime_essence(c.mime), c.essence) << c.mime;
    auto extension = audio_extension_for_mime(c.mime);
    if (c.extension != nullptr) {
      // ASSERT stops the loop at the first case whose result has the wrong kind, so later cases
      // are not reached.
      ASSERT_TRUE(extension.ok()) << c.mime;
      EXPECT_EQ(*extension, c.extension) << c.mime;
    } else {
      ASSERT_FALSE(extension.ok()) << c.mime;
      EXPECT_EQ(error_message(extension.error()),
                std::string("unsupported mime type: ") + c.essence);
    }
  }
}

}  // namespace
}  // namespace hearthkin
