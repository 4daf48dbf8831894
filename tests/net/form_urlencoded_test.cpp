#include "net/form_urlencoded.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(FormUrlencodedTest, KeepsOnlyTheUnreservedSetOfTheFormSerialiser) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~!'()+&=/?#%", "%7E%21%27%28%29%2B%26%3D%2F%3F%23%25"},
      {"ずんだ", "%E3%81%9A%E3%82%93%E3%81%A0"},
      {"\n\x7f", "%0A%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace hearthkin
