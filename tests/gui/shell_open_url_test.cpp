// Which addresses reach the browser, and a failed start.

#include <gtest/gtest.h>

#include "qel-gui/platform/fake_platform.hpp"
#include "qel-gui/shell/open_url.hpp"
#include "qel-observe/log_capture.hpp"

namespace qel::gui::shell {
namespace {

TEST(OpenUrl, OnlyPlainWebAddressesAreHandedOn) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://example.com/pay?id=1", true},
      {"http://", true},
      {"http:/", false},
      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},
      {"https://example.com/a b\"c'", true},
      {"https://example.com/\n--new-window", false},
      {"https://example.com/\x1b]0;x\x07", false},
      {std::string("https://example.com/\0x", 22), false},
      {"https://example.com/\x7f", false},
      {"https://例子.测试/路径", true},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that opened() counts this address alone.
    platform::FakePlatform p;
    open_url(p, c.url);
    EXPECT_EQ(p.opened().size(), c.opened ? 1u : 0u) << c.url;
    if (c.opened) {
      // The address is handed on exactly as given, with no escaping or trimming on the way.
      EXPECT_EQ(p.opened()[0], c.url);
    }
  }
}

TEST(OpenUrl, AFailedStartIsLogged) {
  observe::CaptureDispatcher capture;
  observe::ScopedDispatcher scope(capture);
  platform::FakePlatform p;
  // The fake now reports a failed start, which open_url turns into a log line instead of an error
  // for its caller.
  p.open_fails = true;
  open_url(p, "https://example.com");
  EXPECT_TRUE(capture.contains("the browser could not be opened"));
  // Clearing removes the first event, so the last check sees only the second call. open_fails is
  // still set, so an address that reached the platform would have been logged again.
  capture.clear();
  open_url(p, "ftp://example.com");
  EXPECT_TRUE(capture.events().empty()) << "a refused address is ignored silently";
}

}  // namespace
}  // namespace qel::gui::shell
