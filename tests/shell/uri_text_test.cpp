#include "shell/uri_text.h"

#include <gtest/gtest.h>

#include "shell/origins.h"

namespace hearthkin {
namespace {

TEST(UriText, PathIsTakenWithoutQueryOrFragment) {
  struct Case {
    const char* uri;
    const char* path;
  };
  // With no slash after the host the path is empty. mailto has no authority, so its path is all
  // that follows the colon, and text that is no URI gives an empty path.
  const Case cases[] = {
      {"hearthkin://localhost/", "/"},
      {"hearthkin://localhost", ""},
      {"hearthkin://localhost/index.html?x=1#top", "/index.html"},
      {"hearthkin://localhost/a%20b/c", "/a%20b/c"},
      {"hearthkin-file://localhost/%2Fhome%2Fa.vrm", "/%2Fhome%2Fa.vrm"},
      {"mailto:someone@example.com", "someone@example.com"},
      // A "%" that is no escape reaches the path as written (the document answers it).
      {"hearthkin://localhost/100%zz", "/100%zz"},
      {"not a uri", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uri_path(c.uri), c.path) << c.uri;
  }
}

TEST(UriText, PercentDecodingKeepsBrokenEscapes) {
  // Hex digits may be either case. A "%" at the end, a "%" with one digit, or one followed by
  // non-hex characters stays as written, and "+" stays a plus sign.
  EXPECT_EQ(percent_decode("%2Fhome%2fann"), "/home/ann");
  EXPECT_EQ(percent_decode("%E3%81%82"), "\xE3\x81\x82");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

TEST(UriText, SchemeIsLowerCasedAndMustBeWellFormed) {
  EXPECT_EQ(uri_scheme("HTTPS://example.com"), "https");
  EXPECT_EQ(uri_scheme("mailto:a@b"), "mailto");
  // A scheme may hold "+", but it must start with a letter and be non-empty, so a leading space, a
  // digit or a bare colon gives "".
  EXPECT_EQ(uri_scheme("web+app:x"), "web+app");
  EXPECT_EQ(uri_scheme(" javascript:alert(1)"), "");
  EXPECT_EQ(uri_scheme("1http://x"), "");
  EXPECT_EQ(uri_scheme("no scheme"), "");
  EXPECT_EQ(uri_scheme(":x"), "");
}

TEST(Origins, OnlyOurSchemeAndHostCount) {
  EXPECT_EQ(page_url("index.html"), "hearthkin://localhost/index.html");
  EXPECT_TRUE(is_page_origin("hearthkin://localhost/index.html"));
  EXPECT_TRUE(is_page_origin("hearthkin://localhost"));
  EXPECT_TRUE(is_page_origin("hearthkin://localhost?x"));
  // The host is compared whole. A longer host, a port, or user info on either side of "@" fails,
  // and so does a scheme without "//".
  EXPECT_FALSE(is_page_origin("hearthkin://localhost.evil/"));
  EXPECT_FALSE(is_page_origin("hearthkin://localhost:8080/"));
  EXPECT_FALSE(is_page_origin("hearthkin://evil@localhost/"));
  EXPECT_FALSE(is_page_origin("hearthkin://localhost@evil/"));
  EXPECT_FALSE(is_page_origin("hearthkin:localhost/"));
  EXPECT_FALSE(is_page_origin("https://localhost/"));
  EXPECT_FALSE(is_page_origin("hearthkin-file://localhost/x"));
}

TEST(Origins, TheWindowShowsOnlyThePage) {
  EXPECT_TRUE(navigation_allowed("hearthkin://localhost/index.html"));
  // A fragment on the page address is still the page.
  EXPECT_TRUE(navigation_allowed("hearthkin://localhost/index.html#x"));
  EXPECT_TRUE(navigation_allowed("about:blank"));
  for (const char* url :
       {"file:///etc/hostname", "https://www.example.com/", "hearthkin-file://localhost/%2Fx",
        "hearthkin://localhost.other/", "data:text/html,x", "javascript:alert(1)"}) {
    EXPECT_FALSE(navigation_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace hearthkin
