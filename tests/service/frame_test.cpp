// The frame decoder and encoder, with frames written by hand.

#include <gtest/gtest.h>

#include "qel-ipc/frame.hpp"

namespace qel::test {
namespace {

using namespace qel::records;
using namespace qel::ipc;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FrameDecoder, TableOfWholeFrames) {
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
    std::string error_part;
  };
  // A frame is a four-byte big-endian length and then the JSON body: {"type":"status"} is 17
  // bytes, hence 0x11, and a CRLF after it counts too, giving 0x13. The strings take an explicit
  // size because their leading zero bytes would otherwise end them at once.
  std::vector<Case> cases{
      {"status", std::string("\0\0\0\x11{\"type\":\"status\"}", 21), true, ""},
      {"trailing crlf", std::string("\0\0\0\x13{\"type\":\"status\"}\r\n", 23), true, ""},
      {"zero length", std::string("\0\0\0\0", 4), false, ""},
      {"second value", std::string("\0\0\0\x14{\"type\":\"status\"} {}", 24), false, ""},
  };
  for (const auto& c : cases) {
    RequestFrameDecoder d;
    auto b = bytes(c.frame);
    std::size_t used = 0;
    auto r = d.feed(b, &used);
    // The outer value says that a frame is finished, the inner one whether it decoded. A bad frame
    // is finished too, with its bytes used.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(used, b.size()) << c.name;
    EXPECT_EQ(bool(*r), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(frame_fault(r->error()), FrameFault::InvalidData) << c.name;
    }
  }
}

TEST(FrameDecoder, TheLimitIsCheckedBeforeAnyBodyByteIsWanted) {
  RequestFrameDecoder at(65'536);
  EXPECT_EQ(at.wanted(), 4u);
  // 00 01 00 00 is 65,536, exactly the limit, so the header passes and wanted() turns from the 4
  // header bytes to the whole body.
  auto h = bytes(std::string("\0\x01\0\0", 4));
  EXPECT_FALSE(at.feed(h));
  EXPECT_EQ(at.wanted(), 65'536u);

  RequestFrameDecoder over(65'536);
  auto frame = bytes(std::string("\0\x01\0\x01{\"type\"", 12));
  std::size_t used = 0;
  auto r = over.feed(frame, &used);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(used, 4u);  // not one body byte
  EXPECT_EQ(r->error().display(), "a frame of 65537 bytes is larger than 65536");
}

TEST(FrameDecoder, ByteByByteAndNeverIntoTheNextFrame) {
  RequestFrameDecoder d;
  std::string two = std::string("\0\0\0\x0f{\"type\":\"logs\"}", 19) + std::string("\0\0\0\x11{\"type\":\"status\"}", 21);
  auto b = bytes(two);
  std::vector<records::Request> got;
  for (std::size_t i = 0; i < b.size();) {
    // Taken before the feed, which changes what is wanted. The index then moves by the bytes used,
    // so a decoder that took nothing would keep this loop turning.
    auto n = std::min(d.wanted(), b.size() - i);
    std::size_t used = 0;
    auto r = d.feed(std::span(b).subspan(i, 1), &used);
    EXPECT_LE(used, n);
    i += used;
    if (r) got.push_back(**r);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<records::Request::Logs>(got[0].body));
  EXPECT_TRUE(std::holds_alternative<records::Request::Status>(got[1].body));
}

TEST(FrameEncoder, OverTheLimitNothingIsMade) {
  // The text alone is 600 bytes, over the limit of 512 before any JSON is put round it.
  records::Message big{records::Message::Logs{{std::string(600, 'a')}}};
  auto r = encode_message_frame(big, 512);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("a frame of "));
  auto ok = encode_message_frame(records::Message{records::Message::Done{}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string("\0\0\0\x0f{\"type\":\"done\"}", 19));
}

}  // namespace
}  // namespace qel::test
