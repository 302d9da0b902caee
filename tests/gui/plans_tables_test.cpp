// The arithmetic and the decisions of the plans page, the plan usage block
// and the payment and update windows, as tables.

#include <gtest/gtest.h>

#include "qel-gui/screens/order_windows.hpp"
#include "qel-gui/screens/plan_usage.hpp"
#include "qel-gui/screens/plans_page.hpp"
#include "qel-gui/screens/purchase_window.hpp"
#include "qel-gui/screens/update_window.hpp"

namespace qel::gui {
namespace {

using namespace screens;
using kit::Language;

// Checks the rules behind the plans page and the payment and update windows without drawing
// anything. The functions under test take plain values or small records and return text, sizes or
// a choice, so each test is a table of inputs with the expected result, needs no display and
// shares no state with the others. The rows sit mostly at the borders: exact limits, blank or
// absent values, negative numbers and near misses in spelling. A row that fails points to a rule
// the window tests rely on.
TEST(PlansTables, OrderStageFromItsStatus) {
  struct Case {
    char const* status;
    OrderStage stage;
  };
  for (auto c : {Case{"paid", OrderStage::paid}, Case{"fulfilled", OrderStage::paid}, Case{"closed", OrderStage::closed},
                 Case{"failed", OrderStage::closed}, Case{"pending", OrderStage::waiting},
                 Case{"Paid", OrderStage::waiting}, Case{"", OrderStage::waiting},
                 Case{"paid ", OrderStage::waiting}})
    EXPECT_EQ(order_stage(c.status), c.stage) << '"' << c.status << '"';
}

TEST(PlansTables, OrderAmountCarriesItsOwnCurrency) {
  struct Case {
    char const* product;
    char const* currency;
    char const* amount;
    char const* line;
  };
  // An empty currency counts as CNY and gets the yuan sign; other codes are written out before the
  // amount. The amount is text and is passed through as it is, so "5" gains no decimals. A product
  // name made only of blanks counts as no name.
  for (auto c : {Case{"Pro", "", "19.90", "Pro  ¥19.90"}, Case{"Pro", "CNY", "19.90", "Pro  ¥19.90"},
                 Case{"Pro", "USD", "19.90", "Pro  USD 19.90"}, Case{"Pro", "EUR", "5", "Pro  EUR 5"},
                 // No product name: the amount alone, no blanks before it.
                 Case{"", "", "19.90", "¥19.90"}, Case{"", "USD", "19.90", "USD 19.90"},
                 Case{"  ", "CNY", "5", "¥5"}}) {
    PayOrder o;
    o.product_name = c.product;
    o.currency = c.currency;
    o.amount = c.amount;
    EXPECT_EQ(order_amount_line(o), c.line) << '"' << c.product << "\" " << c.currency;
  }
}

TEST(PlansTables, ByteAmountsAndUtcDates) {
  struct Case {
    std::int64_t bytes;
    char const* text;
  };
  // Units step by 1024 and stop at GB: 1536 times 2^20 bytes is 1.5 GB, and 5 times 2^40 bytes
  // stays 5120.0 GB. Plain bytes have no decimal, and a negative amount reads as zero.
  for (auto c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{1536ll << 20, "1.5 GB"},
                 Case{5ll << 40, "5120.0 GB"}, Case{-7, "0 B"}, Case{1'572'864, "1.5 MB"}})
    EXPECT_EQ(byte_amount_text(c.bytes), c.text) << c.bytes;
  // 2026-12-16 23:30 UTC is that day, whatever the local zone says.
  EXPECT_EQ(utc_date_text(1'797'463'800), "2026-12-16");
  EXPECT_EQ(utc_date_text(0), "1970-01-01");
  // A leap day in a century year, which a simplified calendar rule would turn into the first of
  // March.
  EXPECT_EQ(utc_date_text(951'782'400), "2000-02-29");
  // Exactly three days away is not soon; a second less is.
  EXPECT_FALSE(expiring_soon(1000 + 259'200, 1000));
  EXPECT_TRUE(expiring_soon(1000 + 259'199, 1000));
  // A plan that has already ended counts as soon too; the difference may be negative.
  EXPECT_TRUE(expiring_soon(500, 1000));
}

TEST(PlansTables, TrafficUse) {
  struct Case {
    std::optional<std::int64_t> left, total;
    bool shown;
    std::int64_t used, shown_total;
    float share;
    bool low;
  };
  // Both numbers must be present and the total positive, or nothing is shown. The two corrections
  // keep the share between 0 and 1: with 2000 left of 1000, the total becomes 2000 and the use 0
  // rather than -1000.
  Case const cases[] = {
      {-50, 1000, true, 1000, 1000, 1.0f, true},   // below zero counts as none left
      {2000, 1000, true, 0, 2000, 0.0f, false},    // the total is raised to what is left
      {100, 1000, true, 900, 1000, 0.9f, false},   // exactly a tenth left: not low
      {99, 1000, true, 901, 1000, 0.901f, true},   // under a tenth: low
      {100, 0, false, 0, 0, 0, false},             // no total
      {std::nullopt, 1000, false, 0, 0, 0, false},
      {100, std::nullopt, false, 0, 0, 0, false},
  };
  for (auto const& c : cases) {
    records::Entitlement e;
    e.traffic_left = c.left;
    e.traffic_total = c.total;
    auto const u = traffic_use(e);
    // Stops the test on a mismatch, so that the fields below are read only from a value that
    // exists.
    ASSERT_EQ(u.has_value(), c.shown) << c.left.value_or(-1);
    if (!u) continue;
    EXPECT_EQ(u->used, c.used);
    EXPECT_EQ(u->total, c.shown_total);
    EXPECT_NEAR(u->used_share, c.share, 1e-4);
    EXPECT_EQ(u->low, c.low);
  }
}

TEST(PlansTables, OfferGrid) {
  struct Case {
    float width;
    std::size_t n;
    int columns, rows;
    float height;
  };
  // Three columns start at a width of exactly 820. Rows are rounded up, so 7 offers in 3 columns
  // need 3. A card is 150 high with gaps of 10: two rows give 310, three give 470, and no offers
  // give 0 without a stray gap.
  for (auto c : {Case{819, 4, 2, 2, 310}, Case{820, 4, 3, 2, 310}, Case{820, 7, 3, 3, 470}, Case{600, 0, 2, 0, 0},
                 Case{600, 1, 2, 1, 150}}) {
    auto const g = offer_grid(c.width, c.n);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    EXPECT_EQ(g.rows, c.rows) << c.n;
    EXPECT_FLOAT_EQ(g.height, c.height) << c.n;
  }
  auto const g = offer_grid(830, 7);
  // Two gaps of 10 leave 810 for three cards, so 270 each. Index 4 is the second card of the
  // second row, at 270 + 10 = 280 and 150 + 10 = 160; index 6 starts the third row at 320.
  EXPECT_FLOAT_EQ(g.card_width, 270);
  EXPECT_FLOAT_EQ(offer_card_origin(g, 4).x, 280);
  EXPECT_FLOAT_EQ(offer_card_origin(g, 4).y, 160);
  EXPECT_FLOAT_EQ(offer_card_origin(g, 6).x, 0);
  EXPECT_FLOAT_EQ(offer_card_origin(g, 6).y, 320);
}

TEST(PlansTables, OfferCardTexts) {
  Offer o;
  o.name = "Pro";
  o.prices = {{"USD", 1990}, {"CNY", 9900}};
  o.duration_days = 30;
  o.traffic_bytes = 1536ll << 20;
  // Zero means no speed limit, unlike an absent value, which drops its line.
  o.down_kbps = 0;
  o.max_devices = 5;
  o.max_online = 2;
  EXPECT_EQ(offer_price_text(o, Language::en), "USD 19.90");
  EXPECT_EQ(offer_detail_lines(o, Language::en),
            (std::vector<std::string>{"30 days", "1.5 GB", "Down unlimited", "5 devices  ·  2 online"}));
  EXPECT_EQ(offer_detail_lines(o, Language::zh_hant),
            (std::vector<std::string>{"30 天", "1.5 GB", "下行 不限速", "5 台裝置  ·  2 台同時上線"}));
  // Cents are padded to two digits: 5 is 0.05, not 0.5.
  o.prices = {{"USD", 5}};
  EXPECT_EQ(offer_price_text(o, Language::en), "USD 0.05");
  EXPECT_EQ(purchase_price_text(o), "USD 0.05");
  // Absent values are skipped; a negative traffic reads 0 B.
  o.prices.clear();
  o.duration_days.reset();
  o.traffic_bytes = -1;
  // Speeds step by 1000, not by 1024 as the byte amounts do.
  o.down_kbps = 2000;
  EXPECT_EQ(offer_price_text(o, Language::zh_hans), "价格见购买页");
  EXPECT_EQ(purchase_price_text(o), "");
  EXPECT_EQ(offer_detail_lines(o, Language::zh_hans),
            (std::vector<std::string>{"0 B", "下行 2 Mbps", "5 台设备  ·  2 台同时在线"}));
}

TEST(PlansTables, PayBadgeMatchesExactly) {
  struct Case {
    char const* paytype;
    PayBadge badge;
  };
  // Case and suffixes matter: a variant such as alipay_h5 gets the neutral badge, not the brand's.
  for (auto c : {Case{"alipay", PayBadge::alipay}, Case{"wechat", PayBadge::wechat}, Case{"Alipay", PayBadge::other},
                 Case{"alipay_h5", PayBadge::other}, Case{"WECHAT", PayBadge::other}, Case{"", PayBadge::other},
                 Case{"usdt", PayBadge::other}})
    EXPECT_EQ(pay_badge(c.paytype), c.badge) << c.paytype;
}

TEST(PlansTables, PayBadgeSignFollowsTheCurrency) {
  struct Case {
    char const* currency;
    char const* sign;
  };
  // The yuan sign is kept for CNY and an empty currency. JPY therefore gets the generic sign, as
  // does a known code in lower case.
  for (auto c : {Case{"", "¥"}, Case{"CNY", "¥"}, Case{"USD", "$"}, Case{"EUR", "€"}, Case{"GBP", "£"},
                 Case{"JPY", "¤"}, Case{"cny", "¤"}})
    EXPECT_EQ(pay_badge_sign(c.currency), c.sign) << c.currency;
}

TEST(PlansTables, WhichUpdateWindowIsOpen) {
  auto release = [](bool force, std::optional<std::string> min) {
    Release r;
    r.version = "0.2.0";
    r.force = force;
    r.min_version = std::move(min);
    return r;
  };
  using K = UpdateWindowKind;
  struct Case {
    char const* name;
    std::optional<Release> offer;
    bool update_required;
    std::optional<std::string> dismissed;
    K kind;
    bool required;
  };
  // A required update ignores the version put off; an optional one stays hidden only while the
  // offered version equals it. A minimum equal to the running version does not force the update,
  // one above it does, and a minimum that cannot be read as a version is ignored.
  Case const cases[] = {
      {"nothing", std::nullopt, false, std::nullopt, K::none, false},
      {"refused, no release yet", std::nullopt, true, std::nullopt, K::required_notice, true},
      {"optional", release(false, std::nullopt), false, std::nullopt, K::offer, false},
      {"optional, put off", release(false, std::nullopt), false, "0.2.0", K::none, false},
      {"optional, another put off", release(false, std::nullopt), false, "0.1.99", K::offer, false},
      {"forced, put off", release(true, std::nullopt), false, "0.2.0", K::offer, true},
      {"refused, put off", release(false, std::nullopt), true, "0.2.0", K::offer, true},
      {"minimum is this version", release(false, "0.1.84"), false, std::nullopt, K::offer, false},
      {"minimum above", release(false, "0.1.85"), false, "0.2.0", K::offer, true},
      {"minimum 0.2", release(false, "0.2"), false, std::nullopt, K::offer, true},
      {"minimum not a version", release(false, "next"), false, "0.2.0", K::none, false},
  };
  for (auto const& c : cases) {
    auto const got = update_window_choice(c.offer, c.update_required, c.dismissed);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    // The flag is compared for offers only; for the other kinds the kind itself decides what is
    // shown.
    if (got.kind == K::offer) {
      EXPECT_EQ(got.required, c.required) << c.name;
    }
  }
  Release r;
  // Notes made only of spaces, tabs and line breaks count as none, the rule that keeps an empty
  // block out of the update window.
  for (auto [notes, shown] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                              {std::string(" \n\t\r "), false}, {std::string(""), false}, {std::string(" x "), true}}) {
    r.notes = notes;
    EXPECT_EQ(has_notes(r), shown);
  }
}

}  // namespace
}  // namespace qel::gui
