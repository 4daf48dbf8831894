/*
 * Checks that the UUID version 4 text sets its fixed bits, and that random ids match the canonical
 * shape without repeating.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace hearthkin {
namespace {

TEST(UuidTest, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // All-ones and all-zeros inputs show that only the version nibble and the two variant bits are
  // forced, while every other bit passes through.
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(UuidTest, RandomIdsHaveTheShapeAndDiffer) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, shape)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace hearthkin
