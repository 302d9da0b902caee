// The account and node records as the account cache keeps them.

#include <gtest/gtest.h>

#include "qel-records/json/value.hpp"
#include "qel-gui/records/account_cache.hpp"

namespace qel::gui {
namespace {

// Runs JSON texts through the cached node and account readers and compares the outcome with either
// a record or an exact error message. Each table row pairs a text with a variant, and the
// alternative it holds decides whether the read must succeed or fail. The text is parsed first and
// has to be valid JSON, so a failure in these tables comes from the record reader and not from the
// syntax. The rows fix what is optional, which number forms fit, and how arrays stand in for
// objects.
template <class T, class Read>
void run_cases(const std::vector<std::pair<std::string, std::variant<T, std::string>>>& cases, Read read) {
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto value = records::json::parse(text);
    ASSERT_TRUE(value.has_value());
    Result<T> got = read(*value);
    if (const auto* want = std::get_if<T>(&expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(*got == *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), std::get<std::string>(expected));  // no position
    }
  }
}

records::Node node(std::uint16_t port = 443) {
  records::Node n;
  n.id = "n";
  n.name = "N";
  n.region = "r";
  n.host = "h";
  n.port = port;
  n.pin = "p";
  n.sni = "s";
  n.udp = true;
  return n;
}

// Has no braces and no port, so each row can add its own port and further keys; tcp is false to
// match the default that node() leaves.
const std::string kHead = R"("id":"n","name":"N","region":"r","host":"h","pin":"p","sni":"s","udp":true,"tcp":false)";

TEST(AccountCache, Nodes) {
  // Expected when "name" appears twice in one object: the last value wins.
  records::Node later = node();
  later.name = "Later";
  // An empty array for load gives a load that is present with default fields, whereas null gives
  // no load at all.
  records::Node empty_load = node();
  empty_load.load = records::Load{};
  // In array form the fields go by position and the first ten, up to load, must be there: nine
  // fail, ten pass with the last three defaulted, and fourteen exceed the 13 fields. An object may
  // leave load out.
  run_cases<records::Node>(
      {
          {"{" + kHead + R"(,"port":65535})", node(65535)},
          {"{" + kHead + R"(,"port":65536})", "invalid value: integer `65536`, expected u16"},
          {"{" + kHead + R"(,"port":-1})", "invalid value: integer `-1`, expected u16"},
          {"{" + kHead + R"(,"port":443.0})", "invalid type: floating point `443.0`, expected u16"},
          {"{" + kHead + R"(,"port":443,"load":null,"x":{"y":[1]}})", node()},
          {"{" + kHead + R"(,"port":443,"load":[]})", empty_load},
          {"{" + kHead + R"(,"port":443,"load":{"sessions":-1}})", "invalid value: integer `-1`, expected u64"},
          {"{" + kHead + R"(,"port":443,"name":"Later"})", later},
          {R"({"id":"n"})", "missing field `name`"},
          {R"(["n","N","r","h",443,"p","s",true,false])", "invalid length 9, expected struct Node with 13 elements"},
          {R"(["n","N","r","h",443,"p","s",true,false,null])", node()},
          {R"(["n","N","r","h",443,"p","s",true,false,null,true,"",null,1])",
           "invalid length 14, expected fewer elements in array"},
          {R"("n")", "invalid type: string \"n\", expected struct Node"},
          {R"(null)", "invalid type: null, expected struct Node"},
      },
      read_cached_node);
}

TEST(AccountCache, Accounts) {
  const std::string user = R"("user":{"id":"u","kind":"email"})";
  records::Me me;
  me.user = records::User{"u", "email", {}, {}, {}};
  records::Me with_free = me;
  with_free.daily_free = records::DailyFree{5, true, {}};
  // A null entitlement or daily_free reads as absent, but nickname is a plain string and refuses
  // null. The row with 100.0 also lacks other entitlement fields, yet the type error is reported,
  // because values are checked as they are read and missing fields afterwards.
  run_cases<records::Me>(
      {
          {"{" + user + R"(,"devices":[]})", me},
          {"{" + user + R"(,"devices":[],"entitlement":null,"daily_free":null,"nickname":""})", me},
          {R"({"devices":[]})", "missing field `user`"},
          {"{" + user + "}", "missing field `devices`"},
          {"{" + user + R"(,"devices":[],"nickname":null})", "invalid type: null, expected a string"},
          {R"({"user":null,"devices":[]})", "invalid type: null, expected struct User"},
          {"{" + user + R"(,"devices":[],"daily_free":[5,true]})", with_free},
          {"{" + user + R"(,"devices":[],"entitlement":{"plan":"p","throttled":false,"up_kbps":100.0}})",
           "invalid type: floating point `100.0`, expected i32"},
          {"{" + user +
               R"(,"devices":[],"entitlement":{"plan":"p","up_kbps":1,"down_kbps":1,"platforms":[],)"
               R"("max_devices":1,"max_online":1}})",
           "missing field `throttled`"},
          {"{" + user + R"(,"devices":[{"id":"d","name":"D","platform":"linux"}]})", "missing field `online`"},
          {R"([{"id":"u","kind":"email"},null,null])", "invalid length 3, expected struct Me with 8 elements"},
      },
      read_cached_me);
}

}  // namespace
}  // namespace qel::gui
