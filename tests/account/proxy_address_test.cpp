/*
 * Tests how the proxy base is chosen from the environment or the configuration, and how endpoint
 * URLs are joined to it.
 */
#include "account/proxy_address.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config_defaults.h"

namespace hearthkin {
namespace {

// A set variable wins over the configured base even when it is empty, and neither value is
// trimmed. A value that is not valid Unicode is ignored in favour of the configured base.
TEST(ProxyAddressTest, TheVariableReplacesTheConfiguredBaseEvenWhenEmpty) {
  PerchlingConfig cfg = default_config();
  cfg.openai.base_url = " https://configured.example/ ";
  ::unsetenv("PERCHLING_PROXY_URL");
  EXPECT_EQ(proxy_base_url(cfg), " https://configured.example/ ");
  ::setenv("PERCHLING_PROXY_URL", "", 1);
  EXPECT_EQ(proxy_base_url(cfg), "");
  ::setenv("PERCHLING_PROXY_URL", " http://127.0.0.1:9/// ", 1);
  EXPECT_EQ(proxy_base_url(cfg), " http://127.0.0.1:9/// ");
  // Not valid Unicode: the configured base.
  ::setenv("PERCHLING_PROXY_URL", "http://\xff", 1);
  EXPECT_EQ(proxy_base_url(cfg), " https://configured.example/ ");
  ::unsetenv("PERCHLING_PROXY_URL");
}

// Only trailing slashes of the base are removed before the path is added. An inner "//" before
// "api" stays, spaces stay, and an empty or all-slash base leaves just the path.
TEST(ProxyAddressTest, OnlyTrailingSlashesAreRemoved) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://p.example", "https://p.example/auth/validate"},
      {"https://p.example/", "https://p.example/auth/validate"},
      {"https://p.example///", "https://p.example/auth/validate"},
      {"https://p.example/api//", "https://p.example/api/auth/validate"},
      {" https://p.example/ ", " https://p.example/ /auth/validate"},
      {"", "/auth/validate"},
      {"///", "/auth/validate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_endpoint_url(c.base, "/auth/validate"), c.url) << c.base;
  }
}

}  // namespace
}  // namespace hearthkin
