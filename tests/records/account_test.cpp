/*
 * Feeds JSON texts to the deserializers of the account records and compares each result with an
 * expected value or with the exact text of the refusal. The cases sit in tables that
 * run_read_cases walks, so a record's accepted forms and its faults are listed side by side.
 * Columns in the messages count characters from 1 within the whole input, so lengthening a shared
 * JSON fragment moves the expected columns of the cases built from it. kEnt and ent() describe one
 * entitlement as text and as a value, and must be changed together.
 */
#include "qel-records/account.hpp"

#include <gtest/gtest.h>

#include "cases.hpp"

namespace qel::records {
namespace {

using testing::ReadCase;

// Holds nine of the ten Entitlement fields; the tenth is left out and must fall back to its
// default. The -5 and -1 show that negative numbers are kept as they are, and 2147483647 is the
// largest i32.
const std::string kEnt =
    R"({"plan":"pro","expires_at":1700000000,"traffic_left":-5,"throttled":false,"up_kbps":-1,"down_kbps":2147483647,"platforms":["linux"],"max_devices":3,"max_online":1})";

// The value kEnt must read to. throttled is not assigned here, so the comparison also relies on
// its default being false.
Entitlement ent() {
  Entitlement e;
  e.plan = "pro";
  e.expires_at = 1700000000;
  e.traffic_left = -5;
  e.up_kbps = -1;
  e.down_kbps = 2147483647;
  e.platforms = {"linux"};
  e.max_devices = 3;
  e.max_online = 1;
  return e;
}

TEST(ErrorBody, Reads) {
  // A position points at the last character consumed when the fault is found. With retry_after -1,
  // the text before the number is 27 characters and the number two more, hence column 29. A
  // missing field is only known at the closing brace, so "no error" reports column 15, the length
  // of the whole text. Records also read from arrays in field order, where trailing optional
  // fields may be left off.
  std::vector<ReadCase<ErrorBody>> cases = {
      {"only error", R"({"error":"unauthorized"})", ErrorBody{"unauthorized", "", std::nullopt}},
      {"all", R"({"retry_after":0,"message":"m","error":"e"})", ErrorBody{"e", "m", 0}},
      {"retry max", R"({"error":"e","retry_after":18446744073709551615})", ErrorBody{"e", "", 18446744073709551615ull}},
      {"message null", R"({"error":"e","message":null})", "invalid type: null, expected a string at line 1 column 27"},
      {"retry -1", R"({"error":"e","retry_after":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {"retry 1.5", R"({"error":"e","retry_after":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
      {"no error", R"({"message":"m"})", "missing field `error` at line 1 column 15"},
      {"array of one", R"(["e"])", ErrorBody{"e", "", std::nullopt}},
      {"empty array", "[]", "invalid length 0, expected struct ErrorBody with 3 elements at line 1 column 2"},
      {"array too long", R"(["e","m",null,1])", "trailing characters at line 1 column 15"},
      {"white space only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"empty body as null", "null", "invalid type: null, expected struct ErrorBody at line 1 column 4"},
      {"followed by a value", R"({"error":"e"} 1)", "trailing characters at line 1 column 15"},
      {"malformed", R"({"error" "e"})", "expected `:` at line 1 column 12"},
  };
  testing::run_read_cases<ErrorBody>(cases, [](const std::string& s) { return ErrorBody::deserialize(s); });
}

// Separates fields that accept null from those that may only be absent. device_id, entitlement,
// purchase_url and daily_free read null as unset, while nickname and has_password can be omitted,
// as in the minimal case, but are refused when null. devices is required in both forms. The user
// text is 25 characters long and the expected columns depend on it: 8 for the opening, 25 for the
// user and 1 for the brace give column 34 when devices is missing.
TEST(Me, Reads) {
  const std::string user = R"({"id":"u","kind":"guest"})";
  Me minimal;
  minimal.user = User{"u", "guest", std::nullopt, std::nullopt, std::nullopt};
  Me full = minimal;
  full.device_id = "d1";
  full.entitlement = ent();
  full.devices = {Device{"d1", "laptop", "linux", true}};
  full.purchase_url = "https://buy";
  full.nickname = "nick";
  full.has_password = true;
  full.daily_free = DailyFree{30, true, 1700000001};
  std::vector<ReadCase<Me>> cases = {
      {"user and devices", R"({"devices":[],"user":)" + user + "}", minimal},
      {"everything",
       R"({"user":)" + user + R"(,"device_id":"d1","entitlement":)" + kEnt +
           R"(,"devices":[{"id":"d1","name":"laptop","platform":"linux","online":true}],"purchase_url":"https://buy","nickname":"nick","has_password":true,"daily_free":{"minutes":30,"claimable":true,"next_at":1700000001}})",
       full},
      {"nullable ones null",
       R"({"user":)" + user + R"(,"device_id":null,"entitlement":null,"devices":[],"purchase_url":null,"daily_free":null})",
       minimal},
      {"nickname null", R"({"user":)" + user + R"(,"devices":[],"nickname":null})",
       "invalid type: null, expected a string at line 1 column 62"},
      {"has_password null", R"({"user":)" + user + R"(,"devices":[],"has_password":null})",
       "invalid type: null, expected a boolean at line 1 column 66"},
      {"devices null", R"({"user":)" + user + R"(,"devices":null})",
       "invalid type: null, expected a sequence at line 1 column 48"},
      {"no devices", R"({"user":)" + user + "}", "missing field `devices` at line 1 column 34"},
      {"user null", R"({"user":null,"devices":[]})", "invalid type: null, expected struct User at line 1 column 12"},
      {"array form stopping after devices", R"([["u","guest",null,null],null,null,[]])", minimal},
      {"device incomplete", R"({"user":)" + user + R"(,"devices":[{"id":"d","name":"n","platform":"p"}]})",
       "missing field `online` at line 1 column 81"},
  };
  testing::run_read_cases<Me>(cases, [](const std::string& s) { return Me::deserialize(s); });
}

// Values are checked as they are read, before absent fields are looked for: 2147483648 is one past
// the i32 maximum and is reported although other fields are missing too. 1e9 is refused because an
// exponent makes it floating point, even though it is whole. Unknown keys are skipped, yet their
// content must still be well-formed JSON. In the short array three elements are given but length 4
// is reported, since the position after traffic_left takes a default and the next one cannot.
TEST(Entitlement, ReadsInsideRedeemedAndAdmission) {
  std::vector<ReadCase<Redeemed>> redeemed = {
      {"with plan", R"({"entitlement":)" + kEnt + "}", Redeemed{ent()}},
      {"null", R"({"entitlement":null})", Redeemed{}},
      {"empty object", "{}", Redeemed{}},
      {"up_kbps 2^31", R"({"entitlement":{"plan":"p","up_kbps":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 47"},
      {"expires_at string", R"({"entitlement":{"plan":"p","expires_at":"2024"}})",
       "invalid type: string \"2024\", expected i64 at line 1 column 46"},
      {"exponent", R"({"entitlement":{"plan":"p","expires_at":1e9}})",
       "invalid type: floating point `1000000000.0`, expected i64 at line 1 column 43"},
      {"Plan capital", R"({"entitlement":{"Plan":"p","throttled":false,"up_kbps":1,"down_kbps":1,"platforms":[],"max_devices":1,"max_online":1}})",
       "missing field `plan` at line 1 column 117"},
      {"plan twice", R"({"entitlement":{"plan":"p","plan":"p"}})", "duplicate field `plan` at line 1 column 33"},
      {"skipped key holding malformed JSON", R"({"x":{"a":[1,}})", "trailing comma at line 1 column 14"},
      {"entitlement array stopping after traffic_left", R"({"entitlement":["p",null,1]})",
       "invalid length 4, expected struct Entitlement with 10 elements at line 1 column 27"},
      {"array of one", R"([null])", Redeemed{}},
      {"empty array", "[]", "invalid length 0, expected struct Redeemed with 1 element at line 1 column 2"},
  };
  // A failed ASSERT inside run_read_cases leaves only that helper, so the Admission checks below
  // still run.
  testing::run_read_cases<Redeemed>(redeemed, [](const std::string& s) { return Redeemed::deserialize(s); });

  const std::string node =
      R"({"id":"n","name":"N","region":"r","host":"h","port":1,"pin":"p","sni":"s","udp":true,"tcp":true})";
  // Admission needs its entitlement, whereas Redeemed above accepts null or nothing in the same
  // place.
  auto a = Admission::deserialize(R"({"entitlement":)" + kEnt + R"(,"node":)" + node + "}");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->entitlement, ent());
  EXPECT_EQ(a->node.port, 1);
  // The node comes first here so that the fault falls after it: 8 + 96 + 15 characters precede
  // null, which ends at column 123.
  auto no_ent = Admission::deserialize(R"({"node":)" + node + R"(,"entitlement":null})");
  ASSERT_FALSE(no_ent);
  EXPECT_EQ(no_ent.error().display(), "invalid type: null, expected struct Entitlement at line 1 column 123");
}

TEST(SmallReplies, Read) {
  // A token of the wrong type is named only as "integer", without its value, so that a credential
  // does not end up in error text. The three-element user shows that an array must carry its
  // fourth element, even as null, although the object form may omit that field.
  std::vector<ReadCase<SignedIn>> signed_in = {
      {"both", R"({"user":["u","k",null,null],"token":"T"})", SignedIn{"T", User{"u", "k", {}, {}, {}}}},
      {"user null", R"({"token":"T","user":null})", "invalid type: null, expected struct User at line 1 column 24"},
      {"token wrong type not echoed", R"({"token":12345,"user":["u","k",null,null]})",
       "invalid type: integer, expected a string at line 1 column 14"},
      {"user array of three", R"({"token":"T","user":["u","k",null]})",
       "invalid length 3, expected struct User with 5 elements at line 1 column 34"},
  };
  testing::run_read_cases<SignedIn>(signed_in, [](const std::string& s) { return SignedIn::deserialize(s); });

  // The accepted deep value nests 127 levels, one object and 126 arrays, even inside a skipped
  // key. The 128th opening bracket is refused, which is why 200 brackets fail at column 128.
  std::vector<ReadCase<Challenge>> challenge = {
      {"nonce", R"({"nonce":"AAAA"})", Challenge{"AAAA"}},
      {"missing", "{}", "missing field `nonce` at line 1 column 2"},
      {"array", R"(["AAAA"])", Challenge{"AAAA"}},
      {"deep skipped value", R"({"nonce":"n","x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       Challenge{"n"}},
      {"too deep", std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
  };
  testing::run_read_cases<Challenge>(challenge, [](const std::string& s) { return Challenge::deserialize(s); });

  std::vector<ReadCase<DailyFree>> daily = {
      {"array of two", R"([30,false])", DailyFree{30, false, std::nullopt}},
      {"array of one", R"([30])", "invalid length 1, expected struct DailyFree with 3 elements at line 1 column 4"},
  };
  // DailyFree goes through json::read_text directly, where the other tables call the record's own
  // deserialize.
  testing::run_read_cases<DailyFree>(daily, [](const std::string& s) { return json::read_text<DailyFree>(s); });
}

}  // namespace
}  // namespace qel::records
