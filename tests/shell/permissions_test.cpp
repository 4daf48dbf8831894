/*
 * Tests three permission rules. The main window's set allows exactly its listed operation names.
 * The URL opener accepts only http, https, mailto and tel schemes. A media request is granted only
 * for audio alone from the app's own page.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace hearthkin {
namespace {

TEST(Permissions, TheMainWindowMayCallExactlyItsOperations) {
  PermissionSet set = main_window_permissions();
  for (std::string_view op : {kOpClose, kOpSetAlwaysOnTop, kOpStartDragging, kOpToggleMaximize,
                              kOpMessageDialog, kOpConfirmDialog, kOpOpenDialog, kOpOpenUrl}) {
    EXPECT_TRUE(set.allows(op)) << op;
  }
  // Names are matched whole: a trailing space, an empty name or an unlisted window operation is
  // refused.
  for (std::string_view op : {kOpSetAlwaysOnBottom, std::string_view("window:set_size"),
                              std::string_view(""), std::string_view("window:close ")}) {
    EXPECT_FALSE(set.allows(op)) << op;
  }
}

TEST(Permissions, TheOpenerTakesOnlyWebMailAndPhoneUrls) {
  // The scheme is compared without regard to case ("HTTP" passes). A leading space or a bare host
  // leaves no scheme, and such URLs are refused.
  for (const char* url : {"https://example.com/a", "HTTP://example.com", "mailto:a@example.com",
                          "tel:+81-3-0000-0000"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  for (const char* url :
       {"javascript:alert(1)", "file:///etc/passwd", "hearthkin://localhost/", "data:text/html,x",
        "ftp://example.com", "example.com", "", " https://example.com", "vbscript:x"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

TEST(Permissions, OnlyTheMicrophoneOfOurOwnPageIsGranted) {
  // Asking for video or screen capture refuses the whole request even with audio, and asking for
  // nothing is refused too.
  EXPECT_TRUE(media_request_allowed({.from_own_page = true, .audio = true}));
  EXPECT_FALSE(media_request_allowed({.from_own_page = false, .audio = true}));
  EXPECT_FALSE(media_request_allowed({.from_own_page = true, .audio = true, .video = true}));
  EXPECT_FALSE(media_request_allowed({.from_own_page = true, .video = true}));
  EXPECT_FALSE(media_request_allowed({.from_own_page = true, .audio = true, .display = true}));
  EXPECT_FALSE(media_request_allowed({.from_own_page = true}));
}

}  // namespace
}  // namespace hearthkin
