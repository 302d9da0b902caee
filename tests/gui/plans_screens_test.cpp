// The payment, order, reminder and update windows in the real window under
// Xvfb: each drawn in three languages and two themes, saved as PNG, probed,
// and driven by mouse and keyboard.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

#include "harness/harness.hpp"
#include "window_service.hpp"
#include "plans_bench.hpp"
#include "qel-gui/kit/modal.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/order_windows.hpp"
#include "qel-gui/screens/plan_usage.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::test {
namespace {

using screens::plans_kit::DrawnItem;
using window::Pixels;


// Drives the payment, order, reminder and update windows through real frames and checks what was
// drawn and what changed. A test builds a Window, writes the account state that opens a modal, and
// runs frames. It then reads the picture and the list of drawn items, the only record of what is
// on screen, so state must be followed by a frame before anything is probed. Clicks and keys go
// back through the harness, and their effects show in the account state, the recorded telemetry
// and the recorded URLs. The appearance tests repeat this for three languages and both themes.
char const* lang_name(kit::Language l) { return l == kit::Language::en ? "en" : l == kit::Language::zh_hans ? "zh-Hans" : "zh-Hant"; }

// What the App's shell hooks saw.
struct Seen {
  // Guards both lists. The hooks take it to append, so a test that reads a list has to release it
  // before the next click or frame: the mutex is not recursive, and a hook running on the same
  // thread would lock it twice.
  std::mutex mu;
  std::vector<std::string> telemetry;
  std::vector<std::string> urls;
};

// One app under test, with a signed-in account put in place directly. The hooks capture this, so
// the object has to stay where it was built; the mutex inside Seen already rules out copying and
// moving it.
struct Window {
  // Declared before the harness so that it is destroyed after it: a hook that fires while the app
  // shuts down still finds the mutex and the lists alive.
  Seen seen;
  std::unique_ptr<Harness> h;
  // With an endpoint: the App's link to a service there.
  Window(kit::Language language, bool light, std::optional<std::string> service_endpoint = std::nullopt) {
    Harness::Link link;
    link.service_endpoint = std::move(service_endpoint);
    link.hooks.record_telemetry = [this](app::App&, std::string const& e, std::string const& p) {
      std::lock_guard lock(seen.mu);
      seen.telemetry.push_back(e + " " + p);
    };
    // The theme is written to theme.txt in the state directory by the prepare step, as a file the
    // app reads, and not switched afterwards.
    h = std::make_unique<Harness>(
        Harness::Options{.language = language,
                         .prepare_state = [light](auto const& dir) { std::ofstream(dir / "theme.txt") << (light ? "light" : "dark"); }},
        std::move(link));
    // Creates the account state without a sign-in, then replaces its open_url, so a payment page
    // lands in the list instead of a browser.
    auto& a = h->app().account.emplace();
    a.open_url = [this](std::string const& url) {
      std::lock_guard lock(seen.mu);
      seen.urls.push_back(url);
    };
  }
  account::AccountState& account() { return *h->app().account; }
  // Frames until new glyphs are baked, then the items of the last frame.
  Pixels show(int frames = 4) { return h->run(frames); }
  // Returns a copy of the first item with this id, so it stays valid after further frames redraw
  // the list. Its position and enabled flag are those of the frame it was taken from.
  std::optional<DrawnItem> item(std::string const& id) const {
    for (auto const& i : screens::plans_kit::drawn_items())
      if (i.id == id) return i;
    return std::nullopt;
  }
  std::vector<std::string> buttons() const {
    std::vector<std::string> out;
    for (auto const& i : screens::plans_kit::drawn_items())
      if (i.kind == DrawnItem::Kind::button) out.push_back(i.id);
    return out;
  }
  // Aims at the centre of the item as last drawn, so a frame with that item must have run before.
  // The pointer is then moved off the window, so that no hover colour lingers in later pictures,
  // and one more frame brings the item list up to date. A missing id ends only this helper, not
  // the calling test.
  void click(std::string const& id) {
    auto const i = item(id);
    ASSERT_TRUE(i) << id;
    h->click((i->min.x + i->max.x) / 2, (i->min.y + i->max.y) / 2);
    h->mouse_to(-100, -100);
    h->run(1);
  }
};

// The prompt is exactly its content width plus the margins: nothing in it
// ran past the width in this language.
void expect_width(float content, std::string const& what) {
  auto const& r = kit::last_modal_rect();
  // The 44 is a margin of 22 on both sides: content of 360 gives a prompt 404 wide. A longer
  // translation that stretched the window would break the equality, and one that overflowed
  // without stretching it is caught by the right edge check below.
  EXPECT_NEAR(r.GetWidth(), content + 44, 1.0f) << what;
  for (auto const& i : screens::plans_kit::drawn_items())
    EXPECT_LE(i.max.x, r.Max.x - 22 + 0.5f) << what << ": " << i.text;
}

double share_in(Pixels const& px, DrawnItem const& i, kit::Color c, int tol) {
  return share_near(px, int(i.min.x), int(i.min.y), int(i.max.x), int(i.max.y), rgba(c), tol);
}

// The price is in hundredths, so 1990 has to be drawn as USD 19.90.
Offer pro_plan() {
  Offer o;
  o.id = "pro-30";
  o.name = "Pro 30";
  o.prices = {{"USD", 1990}};
  return o;
}

// The first field is both the id of the drawn row and the paytype in the telemetry. Two methods
// have a coloured badge of their own; usdt stands for the rest.
std::vector<PayMethod> three_methods() {
  return {{"alipay", "Alipay", "", ""}, {"wechat", "WeChat Pay", "", ""}, {"usdt", "USDT (TRC-20)", "", ""}};
}

// Without a URL, pay_url stays unset, which is what removes the button that opens the payment
// page.
PayOrder order(std::string status, bool with_url) {
  PayOrder o;
  o.order_no = "QO-20261216-0042";
  o.amount = "19.90";
  o.currency = "CNY";
  o.product_name = "Pro 30";
  o.status = std::move(status);
  if (with_url) o.pay_url = "https://pay.example.test/o/42";
  return o;
}

// Thirty hours is 108,000 seconds, well inside the three-day limit (259,200 seconds) for a plan
// that ends soon, so the reminder has a line to show. It is counted from the current clock to hold
// on whatever day the test runs.
records::Entitlement ending_plan() {
  records::Entitlement e;
  e.plan = "Pro";
  e.expires_at = screens::wall_seconds() + 30 * 3600;
  return e;
}

constexpr kit::Language languages[] = {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant};

TEST(PlansScreens, PurchaseWindowBadgesInEveryLanguageAndTheme) {
  NEED_DISPLAY();
  for (auto lang : languages)
    for (bool light : {false, true}) {
      Window w(lang, light);
      w.account().purchase_window = pro_plan();
      w.account().pay_methods = three_methods();
      auto px = w.show();
      std::string const name = std::string("plans-purchase-") + lang_name(lang) + (light ? "-light" : "-dark");
      w.h->save(name);
      expect_width(360, name);
      auto const alipay = w.item("alipay"), wechat = w.item("wechat"), other = w.item("usdt");
      ASSERT_TRUE(alipay && wechat && other) << name;
      // Rebuilds the badge's square from its row: 22 by 22 pixels, 15 from the left edge, centred
      // vertically. A row from y 100 to 144 gives a centre of 122 and a badge from 111 to 133.
      // Moving the badge in the window means changing these offsets too.
      auto badge = [](DrawnItem const& row) {
        float const cy = (row.min.y + row.max.y) / 2;
        return DrawnItem{DrawnItem::Kind::row, "", "", {row.min.x + 15, cy - 11}, {row.min.x + 37, cy + 11}, true};
      };
      // The glyph covers part of the fill, so the brand colour is asked for only a good part of
      // the square.
      EXPECT_GT(share_in(px, badge(*alipay), kit::Color::rgb(0x1677ff), 6), 0.5) << name;
      EXPECT_GT(share_in(px, badge(*wechat), kit::Color::rgb(0x07c160), 6), 0.4) << name;
      // The tolerance is wide here because colour must be absent: even pixels merely close to the
      // blue count against the limit of one percent.
      EXPECT_LT(share_in(px, badge(*other), kit::Color::rgb(0x1677ff), 40), 0.01) << name;
      // The glyphs on the coloured badges are white; on the faint grey one
      // white in the dark look and the dark text colour in the light one,
      // where white would vanish into the white window.
      EXPECT_GT(share_in(px, badge(*alipay), kit::Color::rgb(0xffffff), 90), 0.01) << name;
      if (light)
        EXPECT_GT(share_in(px, badge(*other), kit::Color::rgb(0x1b1d26), 110), 0.02) << name << ": the glyph is lost";
      else
        EXPECT_GT(share_in(px, badge(*other), kit::Color::rgb(0xffffff), 90), 0.005) << name;
      // The plan line reads the price.
      bool priced = false;
      for (auto const& i : screens::plans_kit::drawn_items()) priced = priced || i.text == "Pro 30  USD 19.90";
      EXPECT_TRUE(priced) << name;
    }
}

TEST(PlansScreens, PurchaseRowClickPlacesTheOrderOnce) {
  NEED_DISPLAY();
  Window w(kit::Language::en, false);
  w.account().purchase_window = pro_plan();
  w.account().pay_methods = three_methods();
  w.show();
  w.click("wechat");
  EXPECT_FALSE(w.account().purchase_window);
  // The click only closes the window and marks the order as being created; this flag is what
  // disables the rows further down.
  EXPECT_TRUE(w.account().order_creating);
  {
    std::lock_guard lock(w.seen.mu);
    EXPECT_EQ(w.seen.telemetry.back(), R"(click {"name":"purchase","paytype":"wechat"})");
  }
  // Opened again while the order is placed: the rows do not react.
  w.account().purchase_window = pro_plan();
  w.show(2);
  w.h->save("plans-purchase-placing");
  auto const row = w.item("alipay");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->enabled);
  w.click("alipay");
  EXPECT_TRUE(w.account().purchase_window);
  std::lock_guard lock(w.seen.mu);
  // Counts over both clicks. Other telemetry may be in the list, hence the filter on the prefix; a
  // second click entry would mean the disabled row had reacted.
  EXPECT_EQ(std::count_if(w.seen.telemetry.begin(), w.seen.telemetry.end(),
                          [](auto const& t) { return t.starts_with("click"); }),
            1);
}

// No payment methods are set, so the window has to remain closable with nothing to choose from,
// and closing it must not start an order.
TEST(PlansScreens, PurchaseLaterByKeyboard) {
  NEED_DISPLAY();
  Window w(kit::Language::zh_hans, true);
  w.account().purchase_window = pro_plan();
  w.show();
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"purchase-later"}));
  // Without channels the only item is Later: Tab reaches it, Enter presses it.
  w.h->key(GLFW_KEY_TAB);
  w.h->run(1);
  w.h->key(GLFW_KEY_ENTER);
  w.h->run(2);
  EXPECT_FALSE(w.account().purchase_window);
  EXPECT_FALSE(w.account().order_creating);
}

TEST(PlansScreens, PaymentStateWaitingClosedAndPaid) {
  NEED_DISPLAY();
  struct Case {
    char const* status;
    bool url;
    std::vector<std::string> buttons;
    bool hint = true;  // the state's muted line
  };
  // Statuses are matched exactly: "Paid" with a capital is not a paid order and keeps the waiting
  // buttons, while closed and failed share one look.
  Case const cases[] = {
      {"pending", true, {"payment-open", "payment-later"}},
      // Nothing opened: no line about a browser page.
      {"pending", false, {"payment-later"}, false},
      {"closed", true, {"payment-ok"}},
      {"failed", false, {"payment-ok"}},
      {"paid", true, {"payment-ok"}},
      {"Paid", true, {"payment-open", "payment-later"}},
  };
  for (auto lang : languages)
    for (bool light : {false, true}) {
      Window w(lang, light);
      for (auto const& c : cases) {
        // The same window goes through all the cases, so each order must fully replace what the
        // previous one drew.
        w.account().current_order = order(c.status, c.url);
        auto px = w.show();
        std::string const name = std::string("plans-payment-") + c.status + (c.url ? "" : "-nourl") + "-" +
                                 lang_name(lang) + (light ? "-light" : "-dark");
        if (c.url) w.h->save(name);
        expect_width(380, name);
        EXPECT_EQ(w.buttons(), c.buttons) << name;
        // The first button is the primary one, filled with the accent.
        auto const first = w.item(c.buttons.front());
        // Skips the waiting order without a URL: its single button is Later, which is not the
        // primary one and has no accent fill.
        if (c.buttons.size() == 2 || c.buttons.front() == "payment-ok") {
          EXPECT_GT(share_in(px, *first, screens::plans_kit::accent(), 8), 0.4) << name;
        }
        bool yen = false;
        for (auto const& i : screens::plans_kit::drawn_items()) yen = yen || i.text == "Pro 30  ¥19.90";
        EXPECT_TRUE(yen) << name;
        // The expected hint is picked through order_stage, the function covered by the table
        // tests, and read in the app's own language, so no translation is repeated here.
        auto const stage = screens::order_stage(c.status);
        auto const hint_id = stage == screens::OrderStage::paid     ? kit::TextId::payment_paid_hint
                             : stage == screens::OrderStage::closed ? kit::TextId::payment_closed_hint
                                                                    : kit::TextId::payment_waiting_hint;
        std::string const hint(kit::text(hint_id, w.h->app().ui_language()));
        bool hinted = false;
        for (auto const& i : screens::plans_kit::drawn_items()) hinted = hinted || i.text == hint;
        EXPECT_EQ(hinted, c.hint) << name;
      }
      // The two confirming buttons are separate texts in Chinese: one acknowledges a payment's
      // state, the other a failure. Merging them into one text id would lose that difference.
      if (lang != kit::Language::en) {
        EXPECT_EQ(kit::text(kit::TextId::payment_ok, lang), "好的");
        EXPECT_EQ(kit::text(kit::TextId::order_failed_ok, lang), "知道了");
      }
    }
}

// The brightest pixel of a rectangle, as the sum of its channels.
int brightest(Pixels const& px, int x0, int y0, int x1, int y1) {
  int best = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      auto const p = px.at(x, y);
      best = std::max(best, p.r + p.g + p.b);
    }
  return best;
}

// The plans page's spinners (the plan card's, the offers') lie under a
// modal's dim layer like the rest of the page, also beside the modal's edge.
TEST(PlansScreens, ThePlansPageSpinnersStayUnderTheDimLayer) {
  NEED_DISPLAY();
  Window w(kit::Language::en, false);
  auto& a = w.account();
  a.me.emplace().device_id = "d-1";
  a.signing_in = true;  // the plan card's spinner; the offers are still loading
  // Opens the plans page itself, so that its spinners are on screen before any modal lies over
  // them.
  w.h->app().settings_open = true;
  w.h->app().shown_settings_page = app::SettingsPage::Plans;
  auto const alone = w.show();
  w.h->save("plans-spinner-alone");
  auto const refresh = w.item("paid-refresh");
  ASSERT_TRUE(refresh);
  // The card's spinner follows Paid: refresh in its row; the offers' one
  // starts the line under the heading.
  int const sx0 = int(refresh->max.x), sy0 = int(refresh->min.y) - 4, sx1 = sx0 + 40, sy1 = int(refresh->max.y) + 4;
  int const bare = brightest(alone, sx0, sy0, sx1, sy1);
  // Without something bright here first, the comparison below would pass on an empty strip.
  ASSERT_GT(bare, 300) << "the spinner is drawn";
  a.current_order = order("pending", true);
  auto const dimmed = w.show();
  w.h->save("plans-spinner-under-modal");
  ImRect const modal = kit::last_modal_rect();
  // Makes sure the modal is really up, so that the second picture is one with a dim layer.
  ASSERT_GT(modal.GetWidth(), 100);
  // The limit is relative to the undimmed spinner: a sum of 600 before must fall below 420. A
  // spinner drawn above the dim layer would keep its full brightness.
  EXPECT_LT(brightest(dimmed, sx0, sy0, sx1, sy1), bare * 0.7) << "the spinner shows through the dim layer";
}

TEST(PlansScreens, PaymentPageOpensRepeatedlyAndPayLaterCloses) {
  NEED_DISPLAY();
  Window w(kit::Language::en, false);
  auto o = order("pending", true);
  // A currency other than CNY makes the amount line show the code, where the previous payment test
  // expects the yuan sign.
  o.currency = "USD";
  w.account().current_order = o;
  w.show();
  w.click("payment-open");
  w.click("payment-open");
  EXPECT_TRUE(w.account().current_order);
  {
    std::lock_guard lock(w.seen.mu);
    // The parentheses build two copies of the address: each click opened the page once, and the
    // window stayed open in between.
    EXPECT_EQ(w.seen.urls, (std::vector<std::string>(2, "https://pay.example.test/o/42")));
  }
  bool usd = false;
  for (auto const& i : screens::plans_kit::drawn_items()) usd = usd || i.text == "Pro 30  USD 19.90";
  EXPECT_TRUE(usd);
  w.click("payment-later");
  EXPECT_FALSE(w.account().current_order);
}

TEST(PlansScreens, OrderFailedAndRenewalReminder) {
  NEED_DISPLAY();
  for (auto lang : languages)
    for (bool light : {false, true}) {
      std::string const suffix = std::string("-") + lang_name(lang) + (light ? "-light" : "-dark");
      Window w(lang, light);
      // Only the state is set, no request is made: a stored failure is enough to open the window,
      // and its button has to clear it.
      w.account().order_failure = records::ControlError{records::ControlError::Refused{429, "too_many_orders", "", 1}};
      w.show();
      w.h->save("plans-order-failed" + suffix);
      expect_width(360, "order failed" + suffix);
      EXPECT_EQ(w.buttons(), (std::vector<std::string>{"order-failed-ok"}));
      w.click("order-failed-ok");
      EXPECT_FALSE(w.account().order_failure);

      // The failure window was closed just before, so the reminder is now the modal whose width
      // and buttons are measured.
      w.account().me.emplace().entitlement = ending_plan();
      w.account().renewal_reminder_open = true;
      auto px = w.show();
      w.h->save("plans-reminder" + suffix);
      expect_width(360, "reminder" + suffix);
      auto const line = account::renewal_reminder_text(w.account(), int(lang));
      ASSERT_TRUE(line);
      for (auto const& i : screens::plans_kit::drawn_items())
        if (i.text == *line) {
          // Thin letters cover little of their rectangle and their edges blend into the
          // background, hence the small share and the wide tolerance.
          EXPECT_GT(share_in(px, i, screens::plans_kit::warning(), 70), 0.003) << suffix;
        }
      EXPECT_EQ(w.buttons(), (std::vector<std::string>{"reminder-renew", "reminder-later"}));
    }
}

TEST(PlansScreens, ReminderRenewByKeyboardAndClosingByItself) {
  NEED_DISPLAY();
  Window w(kit::Language::en, false);
  w.account().me.emplace().entitlement = ending_plan();
  w.account().renewal_reminder_open = true;
  w.show();
  // The first Tab lands on the first button, Renew, so Enter must follow that button's path: close
  // the reminder and ask for the plans page.
  w.h->key(GLFW_KEY_TAB);
  w.h->run(1);
  w.h->key(GLFW_KEY_ENTER);
  w.h->run(2);
  EXPECT_FALSE(w.account().renewal_reminder_open);
  EXPECT_TRUE(w.account().plans_requested);
  {
    std::lock_guard lock(w.seen.mu);
    EXPECT_EQ(w.seen.telemetry.back(), R"(click {"name":"renewal_reminder"})");
  }
  // Renewed while open: the line is gone and so is the window.
  w.account().renewal_reminder_open = true;
  // Thirty days is far beyond the three-day limit, so the reminder has no text any more. The flag
  // was set by hand just before and must be cleared by the drawing code, with no click.
  w.account().me->entitlement->expires_at = screens::wall_seconds() + 30 * 86400;
  w.show(2);
  EXPECT_FALSE(w.account().renewal_reminder_open);
  EXPECT_TRUE(screens::plans_kit::drawn_items().empty());
}

// The minimum version is left unset, so in these tests only force or the account's update_required
// makes the update compulsory.
Release release(bool force, std::optional<std::string> notes) {
  Release r;
  r.version = "0.2.0";
  r.force = force;
  r.notes = std::move(notes);
  return r;
}

TEST(PlansScreens, UpdateOfferOptionalAndRequired) {
  NEED_DISPLAY();
  for (auto lang : languages)
    for (bool light : {false, true}) {
      std::string const suffix = std::string("-") + lang_name(lang) + (light ? "-light" : "-dark");
      Window w(lang, light);
      w.account().release_offer = release(false, "Faster start-up.\nFixes for the node list.");
      w.account().update_error = "the installer's checksum did not match";
      auto px = w.show();
      w.h->save("plans-update-optional" + suffix);
      expect_width(380, "optional" + suffix);
      EXPECT_EQ(w.buttons(), (std::vector<std::string>{"update-now", "update-later"}));
      for (auto const& i : screens::plans_kit::drawn_items())
        if (i.text == "the installer's checksum did not match") {
          EXPECT_GT(share_in(px, i, screens::plans_kit::danger(), 70), 0.003) << suffix;
        }
      // Changes the same offer in place. Once it is forced, the button for putting it off gives
      // way to quitting.
      w.account().release_offer->force = true;
      w.account().update_error.reset();
      w.show();
      w.h->save("plans-update-required-offer" + suffix);
      expect_width(380, "required" + suffix);
      EXPECT_EQ(w.buttons(), (std::vector<std::string>{"update-now", "update-quit"}));
      // With no offer but an update still required, another window appears, which can only check
      // again, lead to support or quit. The support button depends on the URL set here; the
      // spinner test sets none and expects no such button.
      w.account().release_offer.reset();
      w.account().update_required = true;
      w.account().site.emplace().support_url = "https://help.example.test";
      w.show();
      w.h->save("plans-update-required" + suffix);
      expect_width(380, "update required" + suffix);
      EXPECT_EQ(w.buttons(), (std::vector<std::string>{"update-check", "update-support", "update-quit"}));
    }
}

TEST(PlansScreens, UpdateOfferLaterAndTheConnectionGuard) {
  NEED_DISPLAY();
  auto service = service_with_run();
  Window w(kit::Language::en, true, service->path());
  w.account().release_offer = release(false, "  \n ");
  // Brings the app to a connected state through the service, so that the guard is tested against a
  // real connection task and not a flag set by hand.
  ASSERT_TRUE(follow_runs(*w.h, {running_tunnel()}, app::ConnectionLook::connected));
  w.show();
  auto const now_button = w.item("update-now");
  ASSERT_TRUE(now_button);
  EXPECT_FALSE(now_button->enabled);
  // Blank notes add nothing: title, message, buttons.
  int labels = 0;
  // Each comparison adds 1 or 0. A line for the blank notes would make it three.
  for (auto const& i : screens::plans_kit::drawn_items()) labels += i.kind == DrawnItem::Kind::label;
  EXPECT_EQ(labels, 2);
  w.click("update-now");
  EXPECT_FALSE(w.account().update_downloading);
  // The run ends (its service goes away): the update can be installed.
  service.reset();
  // The app notices the lost service only over some frames, so the test waits for the task to end
  // before it expects the button to be enabled.
  ASSERT_TRUE(frames_until(*w.h, [&] { return !w.h->app().has_connection_task(); }));
  w.show(1);
  EXPECT_TRUE(w.item("update-now")->enabled);
  w.account().update_downloading = true;
  w.show(2);
  w.h->save("plans-update-downloading");
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"update-later"}));
  w.account().update_downloading = false;
  w.show(1);
  w.click("update-later");
  // Later stores the offer's version, and that match is what hides the window; an offer with
  // another version would open it again.
  EXPECT_EQ(w.account().dismissed_version, "0.2.0");
  EXPECT_TRUE(screens::plans_kit::drawn_items().empty());
}

TEST(PlansScreens, UpdateRequiredCheckSpinnerAndQuit) {
  NEED_DISPLAY();
  Window w(kit::Language::zh_hant, false);
  w.account().update_required = true;
  w.account().update_error = "old failure";
  w.show();
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"update-check", "update-quit"}));
  w.click("update-check");
  // A new check drops the old error and records its time, on which the spinner's duration is
  // based.
  EXPECT_FALSE(w.account().update_error);
  ASSERT_TRUE(w.account().last_update_check);
  // For five seconds after a check a spinner stands in for the button.
  w.show(1);
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"update-quit"}));
  // Moves the recorded time back by five seconds instead of waiting, so the spinner's period is
  // over by the next frame.
  w.account().last_update_check = *w.account().last_update_check - std::chrono::seconds(5);
  w.show(1);
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"update-check", "update-quit"}));
  w.click("update-quit");
  EXPECT_TRUE(w.h->app().quit_confirmed);
  EXPECT_TRUE(w.h->runner().closed());
}

}  // namespace
}  // namespace qel::gui::test
