/*
 * Pins down the small helpers the rest of the library builds on: error chains, variable-length
 * integers, bounded byte reads, Base64, UTF-8 repair and cutting, trimming, hex and quoting. The
 * tests share no state and can run in any order. Where many inputs matter, a test walks a table of
 * input and wanted output and prints the input when a case fails, so a new edge case needs just
 * one more row.
 */
#include <gtest/gtest.h>

#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/text.hpp"
#include "qel-core/utf8.hpp"

namespace {

enum class RootKind { Alpha, Beta };
// A context type distinct from RootKind, so a lookup by type can tell a middle layer from the
// root.
struct StepMark {
  int step;
};

TEST(Error, ChainsContextAndKeepsTypedRoot) {
  qel::Error e = qel::Error::typed(RootKind::Beta, "socket closed");
  // Each context call wraps the error from outside, so display lists the newest layer first.
  // root_as looks at the innermost error only, which is why it yields null for StepMark, while
  // find also searches the layers above it.
  e = std::move(e).context_typed(StepMark{2}, "pinning the route").context("bringing the tunnel up");
  EXPECT_EQ(e.display(), "bringing the tunnel up: pinning the route: socket closed");
  ASSERT_NE(e.root_as<RootKind>(), nullptr);
  EXPECT_EQ(*e.root_as<RootKind>(), RootKind::Beta);
  ASSERT_NE(e.find<StepMark>(), nullptr);
  EXPECT_EQ(e.find<StepMark>()->step, 2);
  EXPECT_EQ(e.root_as<StepMark>(), nullptr);
  EXPECT_EQ(e.chain().front(), "bringing the tunnel up");
  EXPECT_EQ(fmt::format("{}", e), e.display());

  qel::Result<int> r = qel::fail("boom");
  auto w = qel::with_context(std::move(r), "outer");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "outer: boom");
}

// The top two bits of the first byte select 1, 2, 4 or 8 bytes, and the rest hold the value
// big-endian. So 63 fits in one byte, while 64 needs two: 0x40 marks the length and the second
// 0x40 is the value.
TEST(Varint, ShortestFormAndAnyLengthAccepted) {
  struct Case {
    std::uint64_t v;
    std::vector<std::uint8_t> wire;
  } cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {(1ull << 30), {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
      {151288809941952652ull, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
  };
  for (const auto& c : cases) {
    qel::Bytes out;
    qel::ByteWriter(out).varint(c.v);
    EXPECT_EQ(out, c.wire) << c.v;
    qel::ByteReader r(c.wire);
    EXPECT_EQ(r.varint(), c.v);
    EXPECT_TRUE(r.empty());
  }
  // 5 would fit in one byte, but a reader must also take the longer two-byte form.
  std::uint8_t long_five[] = {0x40, 0x05};
  qel::ByteReader r(long_five);
  EXPECT_EQ(r.varint(), 5u);
  // 0x80 announces four bytes and only three are there. The failed read must leave the position at
  // 0.
  std::uint8_t cut[] = {0x80, 0x00, 0x01};
  qel::ByteReader rc(cut);
  EXPECT_FALSE(rc.varint());
  EXPECT_EQ(rc.position(), 0u);
}

TEST(ByteReader, BoundsCheckedReads) {
  std::uint8_t d[] = {1, 2, 3};
  qel::ByteReader r(d);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_FALSE(r.u16());
  // The failed u16 consumed nothing, so the last byte can still be read.
  EXPECT_EQ(r.u8(), 3);
  EXPECT_FALSE(r.u8());
  EXPECT_FALSE(r.bytes(1));
}

std::vector<std::uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, StandardPaddedIsStrict) {
  EXPECT_EQ(qel::base64_encode(B("")), "");
  EXPECT_EQ(qel::base64_encode(B("f")), "Zg==");
  EXPECT_EQ(qel::base64_encode(B("fo")), "Zm8=");
  EXPECT_EQ(qel::base64_encode(B("foobar")), "Zm9vYmFy");
  EXPECT_EQ(qel::base64_decode("Zm8="), B("fo"));
  EXPECT_EQ(qel::base64_decode("+/+/"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
  // "Zm9=" has the right shape, but 9 stands for 111101 and its two low bits belong to no byte;
  // only 8, 111100, leaves them zero.
  for (const char* bad : {"Zm8", "Zm9=", "Zg=", "Z===", "Zm8=Zm8=", "Zm 8=", "-_-_", "Zm8=\n", "=Zm8"})
    EXPECT_FALSE(qel::base64_decode(bad)) << bad;
}

TEST(Base64, UrlSafeUnpaddedIsStrict) {
  std::vector<std::uint8_t> d{0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(qel::base64url_encode(d), "-_-_AQ");
  EXPECT_EQ(qel::base64url_decode("-_-_AQ"), d);
  for (const char* bad : {"-_-_AQ==", "-_-_AR", "+/+/", "A", "-_-_A"}) EXPECT_FALSE(qel::base64url_decode(bad)) << bad;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  } cases[] = {
      {B("plain"), "plain"},
      {{0x61, 0xff, 0x62}, "a\xEF\xBF\xBD" "b"},
      {{0xe2, 0x82}, "\xEF\xBF\xBD"},                       // truncated sequence: one replacement
      {{0xed, 0xa0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {{0xc0, 0xaf}, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {{0xf0, 0x9f, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::utf8_lossy(c.in), c.out);
}

TEST(Utf8, TruncateEndsOnCharacterBoundary) {
  // The last character fills bytes 2 to 4, so limits 3 and 4 both fall inside it and cut back to
  // 2.
  std::string s = "ab\xE2\x82\xAC";  // "ab€"
  EXPECT_EQ(qel::utf8_truncate(s, 5), s);
  EXPECT_EQ(qel::utf8_truncate(s, 4), "ab");
  EXPECT_EQ(qel::utf8_truncate(s, 3), "ab");
  EXPECT_EQ(qel::utf8_truncate(s, 2), "ab");
  EXPECT_EQ(qel::utf8_truncate(s, 0), "");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(qel::trim_unicode("\xE3\x80\x80 a b\n\xC2\xA0"), "a b");
  EXPECT_EQ(qel::trim_unicode("   "), "");
  EXPECT_EQ(qel::trim_ascii("\t x \r\n"), "x");
  std::uint8_t d[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(qel::hex_lower(d), "00abff");
}

TEST(Text, QuotedEscapesWhatWouldBreakTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"eth0", R"("eth0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},  // UTF-8 stays as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qel::quoted_text(in), out);
}

}  // namespace
