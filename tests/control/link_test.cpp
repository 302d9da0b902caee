/*
 * Checks how the text of a connection link becomes a Link or a LinkError. A table feeds texts to
 * Link::parse and compares the whole value, or the first problem in the order scheme, address,
 * pin, token. The expected links and the pins in the texts come from one shared key, so both sides
 * of a comparison agree by construction. A second test fixes the wording of the errors and shows
 * that a LinkError can still be found under added context.
 */
#include "qel-records/link.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "qel-core/base64.hpp"

namespace qel::records {
namespace {

// The cast wraps at 256, so the bytes run 0xfb, 0x02, 0x09 and so on. The top six bits of 0xfb are
// 62, which is "+" in the standard alphabet and "-" in the URL-safe one.
std::array<std::uint8_t, 32> key() {
  std::array<std::uint8_t, 32> k{};
  // Bytes chosen so the standard and URL-safe alphabets differ ("+", "/").
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xfb + i * 7);
  return k;
}

// The constants below are built from this one at start-up, in the order they stand in the file, so
// it must stay above them.
const std::array<std::uint8_t, 32> kKey = key();
const std::string kPin = base64url_encode(kKey);
// The same key in the standard alphabet, with "+" or "/" and "=" padding.
const std::string kStdPin = base64_encode(key());

Link link(std::string host, std::uint16_t port, std::string token, std::string sni = default_server_name()) {
  return Link{std::move(host), port, key(), std::move(sni), std::move(token)};
}

// The alternative held by want says which outcome is expected: a Link for success, a LinkError for
// failure.
struct Case {
  std::string name;
  std::string text;
  std::variant<Link, LinkError> want;
};

TEST(Link, ParsesTextsToValuesOrTheFirstProblem) {
  // Both checks guard the test data. 32 bytes are 256 bits, which take 43 characters of six bits
  // without padding, and the standard form must really differ for its case to prove something.
  ASSERT_EQ(kPin.size(), 43u);
  ASSERT_NE(kStdPin.find_first_of("+/="), std::string::npos);
  const std::string q = "?pin=" + kPin + "&token=t0k";
  const std::vector<Case> cases = {
      {"host and port", "qel://node.example:443" + q, link("node.example", 443, "t0k")},
      {"spaces and line end around", "  qel://node.example:443/" + q + "\r\n", link("node.example", 443, "t0k")},
      {"trailing slashes", "qel://node.example:443//" + q, link("node.example", 443, "t0k")},
      {"bracketed IPv6", "qel://[2001:db8::1]:8443" + q, link("2001:db8::1", 8443, "t0k")},
      {"IPv4", "qel://192.0.2.7:1" + q, link("192.0.2.7", 1, "t0k")},
      {"port with plus", "qel://h:+65535" + q, link("h", 65535, "t0k")},
      {"sni given", "qel://h:1" + q + "&sni=front.example", link("h", 1, "t0k", "front.example")},
      {"empty sni keeps the default", "qel://h:1" + q + "&sni=", link("h", 1, "t0k")},
      {"later sni wins", "qel://h:1" + q + "&sni=a&sni=b", link("h", 1, "t0k", "b")},
      {"later token wins, empty ignored", "qel://h:1" + q + "&token=second&token=", link("h", 1, "second")},
      {"unknown keys and bare pieces ignored", "qel://h:1?x=1&flag&&pin=" + kPin + "&token=t", link("h", 1, "t")},
      {"no percent-decoding", "qel://h:1?pin=" + kPin + "&token=a%41b", link("h", 1, "a%41b")},
      {"token with =", "qel://h:1?pin=" + kPin + "&token=a=b", link("h", 1, "a=b")},

      {"capital scheme", "QEL://h:1" + q, LinkError::Scheme},
      {"other scheme", "https://h:1" + q, LinkError::Scheme},
      {"empty", "", LinkError::Scheme},
      {"no port", "qel://node.example/" + q, LinkError::Address},
      {"IPv6 without port", "qel://[2001:db8::1]" + q, LinkError::Address},
      {"IPv6 without brackets", "qel://2001:db8::1:443" + q, LinkError::Address},
      {"empty brackets", "qel://[]:443" + q, LinkError::Address},
      {"port 0", "qel://h:0" + q, LinkError::Address},
      {"port 65536", "qel://h:65536" + q, LinkError::Address},
      {"port with letters", "qel://h:44a" + q, LinkError::Address},
      {"lone plus", "qel://h:+" + q, LinkError::Address},
      {"minus", "qel://h:-1" + q, LinkError::Address},
      {"empty port", "qel://h:" + q, LinkError::Address},
      {"empty host", "qel://:443" + q, LinkError::Address},
      {"address before pin", "qel://h" , LinkError::Address},
      {"standard alphabet pin", "qel://h:1?pin=" + kStdPin + "&token=t", LinkError::Pin},
      {"31-byte pin", "qel://h:1?pin=" + base64url_encode(std::span(kKey).first(31)) + "&token=t", LinkError::Pin},
      {"33-byte pin", "qel://h:1?pin=" + kPin + "A&token=t", LinkError::Pin},
      {"last pin decides", "qel://h:1?pin=" + kPin + "&pin=&token=t", LinkError::Pin},
      {"neither pin nor token", "qel://h:1", LinkError::Pin},
      {"no token", "qel://h:1?pin=" + kPin, LinkError::Token},
      {"empty token", "qel://h:1?pin=" + kPin + "&token=", LinkError::Token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Link::parse(c.text);
    if (const auto* want = std::get_if<Link>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << link_error_text(got.error());
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<LinkError>(c.want));
    }
  }
}

TEST(Link, ErrorsShowTheirTextsAndAreFoundInAChain) {
  EXPECT_EQ(link_error_text(LinkError::Scheme), "a link starts with qel://");
  EXPECT_EQ(link_error_text(LinkError::Address), "the link has no valid host:port");
  EXPECT_EQ(link_error_text(LinkError::Pin), "the link has no valid `pin`");
  EXPECT_EQ(link_error_text(LinkError::Token), "the link has no `token`");
  EXPECT_EQ(debug_name(LinkError::Token), "Token");
  // The added context goes in front of the display text, yet find must still reach the LinkError
  // below it, so callers can act on the kind of error.
  Error e = link_error(LinkError::Pin).context("the connection link is not valid");
  EXPECT_EQ(e.display(), "the connection link is not valid: the link has no valid `pin`");
  ASSERT_NE(e.find<LinkError>(), nullptr);
  EXPECT_EQ(*e.find<LinkError>(), LinkError::Pin);
}

}  // namespace
}  // namespace qel::records
