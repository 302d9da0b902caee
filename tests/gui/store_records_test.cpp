// Plans, payment methods and orders, releases and the site information as
// the control plane sends them.

#include <gtest/gtest.h>

#include "fault_text.hpp"
#include "qel-gui/records/store.hpp"

namespace qel::gui {
namespace {

// Checks which JSON bodies the store's records accept and the exact wording when they refuse. Each
// table row pairs a body with a variant: a T means the parse must succeed and equal it, a string
// means it must fail with that text, position removed. The rows cover records sent as objects and
// as arrays of their fields in order, with absent, null, repeated, surplus and out-of-range
// values.
template <class T>
void run_cases(const std::vector<std::pair<std::string, std::variant<T, std::string>>>& cases) {
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    auto got = T::deserialize(body);
    if (const auto* want = std::get_if<T>(&expected)) {
      // A failed ASSERT leaves only run_cases: the rest of this table is skipped, while the
      // calling test goes on to its next one.
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(*got == *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(testing::without_position(got.error().display()), std::get<std::string>(expected));
    }
  }
}

// Must agree with kOffer field by field; what is not set here keeps its default, which the rows
// with absent or null fields rely on.
Offer offer() {
  Offer o;
  o.id = "m";
  o.name = "Month";
  o.billing = "monthly";
  o.up_kbps = 1;
  o.down_kbps = 2;
  o.platforms = {"linux"};
  o.max_devices = 3;
  o.max_online = 4;
  return o;
}

// Has no enclosing braces, so a row can append a further, repeated or unknown field before closing
// the object.
const std::string kOffer =
    R"("id":"m","name":"Month","billing":"monthly","up_kbps":1,"down_kbps":2,"platforms":["linux"],)"
    R"("max_devices":3,"max_online":4)";

TEST(StoreRecords, Plans) {
  Offer priced = offer();
  priced.prices = {Price{"EUR", -5}};
  priced.traffic_bytes = 9223372036854775807;
  // Matches the ten-element array row: 30 stands fourth there, and the last three of the 13 fields
  // are left to their defaults.
  Offer from_array = offer();
  from_array.duration_days = 30;
  // Null passes for duration_days but not for prices. A repeated known field is refused, a
  // repeated unknown one is skipped. An object may omit duration_days, yet an array ending before
  // it fails with length 3.
  run_cases<Plans>({
      {R"({"plans":[]})", Plans{}},
      {R"({})", "missing field `plans`"},
      {R"({"plans":null})", "invalid type: null, expected a sequence"},
      {"{\"plans\":[{" + kOffer + R"(,"duration_days":null,"google_product_id":null}]} )", Plans{{offer()}}},
      {"{\"plans\":[{" + kOffer + R"(,"prices":[["EUR",-5]],"traffic_bytes":9223372036854775807}]})",
       Plans{{priced}}},
      {"{\"plans\":[{" + kOffer + R"(,"traffic_bytes":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"plans\":[{" + kOffer + R"(,"prices":null}]})", "invalid type: null, expected a sequence"},
      {"{\"plans\":[{" + kOffer + R"(,"up_kbps":5}]})", "duplicate field `up_kbps`"},
      {"{\"plans\":[{" + kOffer + R"(,"x":{"up_kbps":[]},"x":1}]})", Plans{{offer()}}},
      {R"({"plans":[{"id":"m","name":"Month","billing":"monthly","up_kbps":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"plans":[{"id":"m","name":"Month","billing":"monthly","up_kbps":12.5}]})",
       "invalid type: floating point `12.5`, expected i32"},
      {R"({"plans":[["m","Month","monthly"]]})", "invalid length 3, expected struct Offer with 13 elements"},
      {R"({"plans":[["m","Month","monthly",30,null,1,2,["linux"],3,4]]})", Plans{{from_array}}},
      {R"({"plans":[["m","Month","monthly",30,null,1,2,["linux"],3,4,[],null,null,1]]})", "trailing characters"},
      {R"({"plans":["m"]})", "invalid type: string \"m\", expected struct Offer"},
      {R"({"plans":[]} x)", "trailing characters"},
      {"", "invalid type: null, expected struct Plans"},
  });
}

// Replies are held to the same nesting limit as the socket's messages.
TEST(StoreRecords, NestingLimit) {
  auto nested = [](int levels) {
    // The object is itself one level, so nested(127) holds 126 arrays. They sit under an unknown
    // field, which shows that skipped values count towards the limit too.
    return R"({"plans":[],"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(Plans::deserialize(nested(127)).has_value());
  auto refused = Plans::deserialize(nested(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(testing::without_position(refused.error().display()), "recursion limit exceeded");
}

TEST(StoreRecords, MethodsOrdersReleasesSite) {
  run_cases<Reply>({
      {R"({"methods":[{"paytype":"card","label":"Card"}]})", Reply{{PayMethod{"card", "Card", "", ""}}}},
      {R"({"methods":[["card"]]})", "invalid length 1, expected struct PayMethod with 4 elements"},
      {R"({"methods":[{"paytype":"card","label":"Card","brand":null}]})", "invalid type: null, expected a string"},
  });
  // The length in an error counts defaulted positions: ["o1"] passes over the second field, fails
  // at the required third and so reports 2.
  PayOrder least{"o1", "", "9.99", "", "alipay", "", {}, {}, {}, {}};
  run_cases<PayOrder>({
      {R"({"order_no":"o1","amount":"9.99","paytype":"alipay"})", least},
      {R"({"order_no":"o1","amount":9.99,"paytype":"alipay"})", "invalid type: floating point `9.99`, expected a string"},
      {R"(["o1"])", "invalid length 2, expected struct PayOrder with 10 elements"},
      {R"(["o1","paid","9.99"])", "invalid length 4, expected struct PayOrder with 10 elements"},
      {R"(["o1","","9.99","","alipay"])", least},
  });
  run_cases<Release>({
      {R"({"version":"0.2.0","url":"https://d","sha256":"ab"})", Release{"0.2.0", "https://d", "ab", false, {}, {}}},
      {R"({"version":"0.2.0","url":"https://d","sha256":"ab","force":null})", "invalid type: null, expected a boolean"},
      {R"(["0.2.0","u"])", "invalid length 2, expected struct Release with 6 elements"},
  });
  // No field is required, so an empty object and an empty array both give a default Site; an
  // eighth element is one too many.
  run_cases<Site>({
      {R"({})", Site{}},
      {R"([])", Site{}},
      {R"(["QEL"])", Site{"QEL", "", "", "", "", "", ""}},
      {R"({"telegram":null})", "invalid type: null, expected a string"},
      {R"(["a","b","c","d","e","f","g","h"])", "trailing characters"},
      {R"(3)", "invalid type: integer `3`, expected struct Site"},
  });
}

}  // namespace
}  // namespace qel::gui
