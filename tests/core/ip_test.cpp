/*
 * The cases here pin down the text forms of addresses, networks, endpoints and decimal numbers:
 * which strings a parser takes, which it refuses, and what text a parsed value prints. Nearly all
 * of them run a table or list through one loop and stream the input into the assertion, so a
 * failing row names itself. Parsers return an empty result for bad text, so the loops assert
 * success before they dereference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel-core/decimal.hpp"
#include "qel-core/ip.hpp"

using qel::IpAddr;
using qel::IpNetwork;
using qel::SocketAddr;
using qel::list_text;

TEST(IpAddr, ParsesAndPrintsCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero word is not compressed
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first run wins a tie
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},  // only the mapped range uses dotted text
      {"fe80::", "fe80::"},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
  }
}

TEST(IpAddr, RefusesMalformedText) {
  // A scope such as "%3" is refused here because a bare address has nowhere to keep it; the
  // endpoint parser further down takes it inside brackets.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "::1%3",
                          "1::2::3", "12345::", "g::1", "[::1]", "1.2.3.-4"}) {
    EXPECT_FALSE(IpAddr::parse(bad)) << bad;
  }
}

TEST(IpText, RefusesEmbeddedNul) {
  using namespace std::string_literals;
  // The text after a NUL is part of the value, not an end the parser may stop at.
  for (const std::string& bad : {"1.2.3.4\0junk"s, "1.2.3.4\0"s, "::1\0"s, "\0"s, "2001:db8::\0:1"s}) {
    // The size is printed in place of the text because the text holds NUL bytes, which are hard to
    // see in output.
    EXPECT_FALSE(IpAddr::parse(bad)) << bad.size();
    EXPECT_FALSE(IpNetwork::parse_or_host(bad)) << bad.size();
  }
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0\0x/8"s));
  EXPECT_FALSE(IpNetwork::parse("10.0.0.0/8\0"s));
  EXPECT_FALSE(SocketAddr::parse("127.0.0.1\0:80"s));
  EXPECT_FALSE(SocketAddr::parse("127.0.0.1:80\0"s));
  EXPECT_FALSE(SocketAddr::parse("[::1\0]:80"s));
}

TEST(Decimal, OneParserForEveryNumberInText) {
  // The limit max is inclusive: with 65535 as max, "65535" parses and "65536" does not. Syntax
  // options default to no plus sign and no digit limit. A digit limit counts characters, not
  // value, so "0032" fails with max_digits 3 although 32 is below 128.
  struct Case {
    std::string_view text;
    std::uint64_t max;
    qel::DecimalSyntax syntax;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 9, {}, 0},
      {"65535", 65535, {}, 65535},
      {"65536", 65535, {}, std::nullopt},
      {"18446744073709551615", UINT64_MAX, {}, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, {}, std::nullopt},  // would wrap
      {"99999999999999999999999", UINT64_MAX, {}, std::nullopt},
      {"", 9, {}, std::nullopt},
      {"+7", 9, {}, std::nullopt},
      {"+7", 9, {.plus_sign = true}, 7},
      {"+", 9, {.plus_sign = true}, std::nullopt},
      {"-1", 9, {.plus_sign = true}, std::nullopt},
      {"0032", 128, {.max_digits = 3}, std::nullopt},  // IP text counts leading zeros
      {"032", 128, {.max_digits = 3}, 32},
      {"0000000000443", 65535, {.plus_sign = true}, 443},
      {"1 ", 9, {}, std::nullopt},
      {"1x", 9, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::parse_decimal(c.text, c.max, c.syntax), c.want) << c.text;
  // This variant takes a leading plus without being asked, and its range ends at the largest
  // 32-bit value.
  EXPECT_EQ(qel::parse_u32_decimal("+4294967295"), 4294967295u);
  EXPECT_EQ(qel::parse_u32_decimal("4294967296"), std::nullopt);
}

TEST(IpNetwork, KeepsHostBitsUntilAskedAndChecksLength) {
  auto n = IpNetwork::parse("10.1.2.3/8");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->to_string(), "10.1.2.3/8");
  EXPECT_EQ(n->network().to_string(), "10.0.0.0/8");
  EXPECT_TRUE(n->contains(*IpAddr::parse("10.200.0.1")));
  EXPECT_FALSE(n->contains(*IpAddr::parse("11.0.0.1")));
  // An address of the other family is simply not contained; it is no error.
  EXPECT_FALSE(n->contains(*IpAddr::parse("::1")));
  // The two edge lengths: /0 clears every bit, while /31 clears just the last one, turning .1 into
  // .0.
  EXPECT_EQ(IpNetwork::parse("2001:db8::1/0")->network().to_string(), "::/0");
  EXPECT_EQ(IpNetwork::parse("10.0.0.1/31")->network().to_string(), "10.0.0.0/31");
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "x/8"})
    EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
  // A bare address gets the full length of its family, here 32. The strict parse above refuses the
  // same form.
  EXPECT_EQ(IpNetwork::parse_or_host("10.0.0.1")->to_string(), "10.0.0.1/32");
  // Containment runs one way: the wider /8 holds the /16, and the reverse fails even though the
  // two overlap.
  EXPECT_TRUE(IpNetwork::parse("10.0.0.0/8")->contains(*IpNetwork::parse("10.1.0.0/16")));
  EXPECT_FALSE(IpNetwork::parse("10.1.0.0/16")->contains(*IpNetwork::parse("10.0.0.0/8")));
}

// Every list of addresses, networks or endpoints in a log line has one form.
TEST(ListText, BracketedAndSeparatedByCommaAndSpace) {
  const std::vector<IpNetwork> networks = {*IpNetwork::parse("10.7.0.2/32"), *IpNetwork::parse("2001:db8::/32")};
  const std::vector<IpAddr> hosts = {*IpAddr::parse("192.0.2.1")};
  const std::vector<SocketAddr> endpoints = {*SocketAddr::parse("192.0.2.1:443"), *SocketAddr::parse("[2001:db8::1]:8443")};
  EXPECT_EQ(list_text(networks), "[10.7.0.2/32, 2001:db8::/32]");
  EXPECT_EQ(list_text(std::vector<IpNetwork>{}), "[]");
  EXPECT_EQ(list_text(hosts), "[192.0.2.1]");
  // The brackets of an IPv6 endpoint stay inside those of the list, so the text ends in a port and
  // one closing bracket.
  EXPECT_EQ(list_text(endpoints), "[192.0.2.1:443, [2001:db8::1]:8443]");
}

TEST(SocketAddr, ParsesBothFamiliesWithScope) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"[::1]:8080", "[::1]:8080"},
      {"[fe80::1%3]:53", "[fe80::1%3]:53"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out);
  }
  // Brackets are required for IPv6, since "::1:80" could also be read as an address alone, and are
  // refused around IPv4. The scope must be a number, so "%x" fails where "%3" passes.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "::1:80", "[::1]80", "[10.0.0.1]:80", "[fe80::1%x]:1",
                          "1.2.3.4:", "[::1]:-1"})
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
}
