// The plans page: drawn in a real window under Xvfb in two and three
// columns, three languages and two themes; its cards and buttons driven by
// the pointer; and its answers applied to the account.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>

#include "harness/harness.hpp"
#include "plans_bench.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/screens/plan_usage.hpp"
#include "qel-gui/screens/plans_page.hpp"
#include "qel-gui/screens/plans_prompts.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::test {
namespace {

using screens::PlansPageActions;
using screens::PlansPageView;
using screens::plans_kit::DrawnItem;
using window::Pixels;


// The page alone in a window, in an area of a given width at (20, 20).
class PageWindow final : public window::WindowApp {
 public:
  // A constructor cannot return the runner's error, so a failed open is thrown. The theme and the
  // fonts are set up here, before any frame is drawn.
  PageWindow(kit::Language language, bool light, float width) : width_(width) {
    window::WindowOptions wo;
    wo.width = 960;
    wo.height = 680;
    wo.min_width = 780;
    wo.min_height = 560;
    wo.fixed_frame_seconds = 1.0 / 60;
    wo.no_vsync = true;
    auto r = window::WindowRunner::open(wo);
    if (!r) throw std::runtime_error(r.error().display());
    runner_ = std::move(*r);
    keep_window_libraries();
    kit::apply_theme(light);
    fonts_ = std::make_unique<kit::FontSet>(language, std::nullopt);
    fonts_->install();
    runner_->fonts_changed();
    // Without CJK glyphs the page falls back to English, so checks that look for Chinese strings
    // rely on such a font being installed.
    language_ = fonts_->has_cjk() ? language : kit::Language::en;
    // The scripted pointer is written into ImGui's input here; tests change only mouse_ and down_,
    // and the next frame picks them up.
    runner_->set_input_hook([this] {
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = mouse_;
      io.MouseDown[0] = down_;
    });
    // Pixels are read back only on the last frame of a run, which spares the copy for the frames
    // that merely let the page settle.
    runner_->set_frame_hook([this](window::WindowRunner& w) {
      if (last_of_run_) w.read_pixels(pixels_);
    });
  }
  ~PageWindow() override {
    // The runner goes first because its hooks capture this object, and because members are
    // destroyed in reverse order: fonts_ would otherwise be gone before it. Key focus and theme
    // outlive the window, so they are put back for the next test.
    runner_.reset();
    kit::key_focus().clear();
    kit::apply_theme(false);
  }

  // Read again on every frame. It holds plain pointers to the entitlement, the offers and the
  // error, so what a test assigns must stay alive while frames are drawn.
  PlansPageView view;
  // Overwritten by every frame, so an answer has to be copied before another frame runs.
  PlansPageActions last;

  bool prepare_frame() override { return fonts_->rebuild_if_needed(); }
  void frame(window::FrameContext&) override {
    kit::key_focus().begin_frame();
    ImGui::SetNextWindowPos({20, 20});
    ImGui::SetNextWindowSize({width_, 640});
    // With no padding the page fills exactly width_ from x = 20, which the column arithmetic in
    // the tests depends on.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    // The page sits on the panel colour of its theme, as in the settings.
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    last = screens::draw_plans_page(*fonts_, language_, view);
    items_ = screens::plans_kit::drawn_items();
    ImGui::End();
    ImGui::PopStyleVar();
    kit::key_focus().end_frame();
  }

  // Steps the window frame by frame and returns a copy of the last frame's pixels. Several frames
  // are needed after a change of view, since glyphs asked for in one frame can be drawn only after
  // the fonts are rebuilt.
  Pixels run(int frames = 4) {
    for (int i = 0; i < frames; ++i) {
      glfwPollEvents();
      last_of_run_ = i == frames - 1;
      runner_->step(*this);
    }
    return pixels_;
  }
  // Hover, press and release each take a frame of their own, because ImGui reports a click on
  // release over an item it already saw hovered and pressed. The item must come from the current
  // layout, as only its rectangle is used.
  PlansPageActions click(DrawnItem const& i) {
    mouse_ = {(i.min.x + i.max.x) / 2, (i.min.y + i.max.y) / 2};
    run(1);
    down_ = true;
    run(1);
    down_ = false;
    run(1);
    // Kept before the pointer leaves: the extra frame below clears the hover but also replaces
    // last.
    auto const got = last;
    mouse_ = {-100, -100};
    run(1);
    return got;
  }
  void save(std::string const& name) const {
    auto const dir = std::filesystem::path(QEL_SCREENSHOT_DIR);
    std::filesystem::create_directories(dir);
    write_png(dir / (name + ".png"), pixels_);
  }
  std::vector<DrawnItem> rows() const {
    std::vector<DrawnItem> out;
    for (auto const& i : items_)
      if (i.kind == DrawnItem::Kind::row) out.push_back(i);
    return out;
  }
  std::optional<DrawnItem> item(std::string const& id) const {
    // An item without an id is found by its text, so labels can be looked up by their wording; one
    // with an id is found by that id alone. The first match wins.
    for (auto const& i : items_)
      if (i.id == id || (i.id.empty() && i.text == id)) return i;
    return std::nullopt;
  }
  std::vector<std::string> buttons() const {
    std::vector<std::string> out;
    for (auto const& i : items_)
      if (i.kind == DrawnItem::Kind::button) out.push_back(i.id);
    return out;
  }
  bool empty() const { return items_.empty(); }

 private:
  float width_;
  std::unique_ptr<window::WindowRunner> runner_;
  std::unique_ptr<kit::FontSet> fonts_;
  kit::Language language_ = kit::Language::en;
  std::vector<DrawnItem> items_;
  Pixels pixels_;
  bool last_of_run_ = true;
  ImVec2 mouse_{-100, -100};
  bool down_ = false;
};

// Varies the optional fields by index so that one list covers several card forms. Offer 0 is
// "Trial" at 990 for 30 days with 100 GiB; offer 1 is "Pro 30" at 1990 for 60 days with no traffic
// figure and a speed of 0; offer 2 has no price.
std::vector<Offer> offers(int n) {
  std::vector<Offer> out;
  for (int i = 0; i < n; ++i) {
    Offer o;
    o.id = "plan-" + std::to_string(i);
    o.name = i == 0 ? "Trial" : "Pro " + std::to_string(30 * i);
    if (i != 2) o.prices = {{"USD", 990 + 1000 * i}};
    o.duration_days = 30 * (i + 1);
    // Widened before the shift, since 100 << 30 does not fit in 32 bits.
    if (i % 2 == 0) o.traffic_bytes = std::int64_t(100 + i) << 30;
    o.down_kbps = i == 1 ? 0 : 50'000;
    o.max_devices = 3 + i;
    o.max_online = 2;
    out.push_back(std::move(o));
  }
  return out;
}

records::Entitlement plan() {
  records::Entitlement e;
  e.plan = "Pro 90";
  // Counted from the current time, so the plan has 20 days left whenever the test runs.
  e.expires_at = screens::wall_seconds() + 20 * 86400;
  e.traffic_total = std::int64_t(200) << 30;
  e.traffic_left = std::int64_t(150) << 30;
  e.down_kbps = 50'000;
  e.up_kbps = 20'000;
  e.max_devices = 5;
  e.max_online = 2;
  return e;
}

TEST(PlansPage, TwoAndThreeColumnsInEveryLanguageAndTheme) {
  NEED_DISPLAY();
  auto const list = offers(5);
  auto const e = plan();
  struct Case {
    float width;
    int columns;
  };
  for (auto lang : {kit::Language::en, kit::Language::zh_hans, kit::Language::zh_hant})
    for (bool light : {false, true})
      for (auto c : {Case{700, 2}, Case{860, 3}}) {
        // A fresh window for each of the 12 combinations, since language, theme and width are
        // fixed when it is built. The list and the plan are declared outside the loops and so
        // outlive every window that points to them.
        PageWindow w(lang, light, c.width);
        w.view.entitlement = &e;
        w.view.devices = 3;
        w.view.online = 1;
        w.view.purchase_url = "https://shop.example.test/buy";
        w.view.slot = PlansPageView::Slot::loaded;
        w.view.offers = &list;
        w.view.has_pay_methods = true;
        auto px = w.run(5);
        static char const* names[] = {"en", "zh-Hans", "zh-Hant"};
        // The language is used as an index, so names must keep the order of the enum's values.
        std::string const name = std::string("plans-page-") + std::to_string(c.columns) + "col-" + names[int(lang)] +
                                 (light ? "-light" : "-dark");
        w.save(name);
        auto const rows = w.rows();
        ASSERT_EQ(rows.size(), 5u) << name;
        // Gaps of 10 are taken off before dividing: (700 - 10) / 2 = 345 for two columns, (860 -
        // 20) / 3 = 280 for three.
        float const card = (c.width - 10 * float(c.columns - 1)) / float(c.columns);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          EXPECT_NEAR(rows[i].max.x - rows[i].min.x, card, 0.5f) << name;
          // Cards fill a row from left to right, and rows are 160 apart. In three columns card 4
          // is in column 1 of row 1, at x = 20 + 290 = 310 and 160 below the first; in two columns
          // it starts row 2, at x = 20 and 320 below.
          EXPECT_NEAR(rows[i].min.x, 20 + float(i % std::size_t(c.columns)) * (card + 10), 0.5f) << name << i;
          EXPECT_NEAR(rows[i].min.y - rows[0].min.y, float(i / std::size_t(c.columns)) * 160, 0.5f) << name << i;
        }
        // Every item stays inside the page's width.
        EXPECT_LE(rows.back().max.x, 20 + c.width + 0.5f);
        // The price in member gold at the card's top right, the action in
        // the accent at its bottom right.
        auto const& r0 = rows[0];
        // Text covers little of its box, so a tiny share is enough: the box is 86 by 22, or 1892
        // pixels, and 0.003 of that is about 6.
        EXPECT_GT(share_near(px, int(r0.max.x - 100), int(r0.min.y + 12), int(r0.max.x - 14), int(r0.min.y + 34),
                             rgba(kit::gold_color()), 70),
                  0.003)
            << name;
        EXPECT_GT(share_near(px, int(r0.max.x - 80), int(r0.max.y - 34), int(r0.max.x - 14), int(r0.max.y - 12),
                             rgba(screens::plans_kit::accent()), 70),
                  0.003)
            << name;
        // Cards are recorded as rows, so only the header's buttons are listed here, in drawing
        // order.
        EXPECT_EQ(w.buttons(), (std::vector<std::string>{"buy-renew", "redeem", "paid-refresh"})) << name;
      }
}

TEST(PlansPage, ACardBuysInTheAppThroughTheLinkOrRedeems) {
  NEED_DISPLAY();
  auto const list = offers(3);
  PageWindow w(kit::Language::en, false, 700);
  w.view.slot = PlansPageView::Slot::loaded;
  w.view.offers = &list;
  struct Case {
    bool pay_methods;
    bool link;
    bool chosen, open_link, redeem;
  };
  // In-app payment comes first even when a link exists, then the link, and redeeming is what
  // remains when there is neither. Exactly one answer is expected per click.
  for (auto c : {Case{true, true, true, false, false}, Case{false, true, false, true, false},
                 Case{false, false, false, false, true}}) {
    w.view.has_pay_methods = c.pay_methods;
    w.view.purchase_url = c.link ? std::optional<std::string>("https://shop.example.test") : std::nullopt;
    w.run(3);
    // Fetched again in each round, so the click uses the rectangles drawn for the current view.
    auto const rows = w.rows();
    ASSERT_EQ(rows.size(), 3u);
    auto const got = w.click(rows[1]);
    EXPECT_EQ(got.chosen.has_value(), c.chosen);
    if (got.chosen) {
      EXPECT_EQ(got.chosen->id, "plan-1");
    }
    EXPECT_EQ(got.open_link, c.open_link);
    EXPECT_EQ(got.redeem, c.redeem);
  }
  w.save("plans-page-redeem-cards");
}

// One window is taken through the page's states in turn, so each step starts from the view the one
// before it left. The slot keeps its default until the failed state is set.
TEST(PlansPage, HeaderWithoutPlanLoadingFailedAndEmpty) {
  NEED_DISPLAY();
  PageWindow w(kit::Language::zh_hans, true, 700);
  // A connection link has no plans: the page says so instead of staying blank.
  w.view.has_account = false;
  w.run(3);
  w.save("plans-page-link-mode");
  EXPECT_FALSE(w.empty());
  EXPECT_TRUE(w.item("套餐"));
  EXPECT_TRUE(w.item("暂时没有可选套餐"));
  EXPECT_FALSE(w.item("暂无套餐")) << "no plan header without an account";
  EXPECT_TRUE(w.buttons().empty());
  w.view.has_account = true;
  w.view.signing_in = true;
  w.run(3);
  w.save("plans-page-no-plan-loading");
  EXPECT_TRUE(w.item("暂无套餐"));
  EXPECT_TRUE(w.item("正在加载…"));
  // No purchase link: no "Buy / renew"; refreshing is greyed while signing in.
  EXPECT_EQ(w.buttons(), (std::vector<std::string>{"redeem", "paid-refresh"}));
  // A greyed button is still drawn and recorded; it is marked as not enabled, and a click on it
  // must give no answer.
  EXPECT_FALSE(w.item("paid-refresh")->enabled);
  EXPECT_FALSE(w.click(*w.item("paid-refresh")).refresh_paid);
  w.view.signing_in = false;
  // One frame with the new view, so the button is live before the click begins.
  w.run(1);
  EXPECT_TRUE(w.click(*w.item("paid-refresh")).refresh_paid);
  EXPECT_TRUE(w.click(*w.item("redeem")).redeem);

  // The message shown depends on the kind of error; the detail "down" does not appear in the
  // expected text.
  records::ControlError const error{records::ControlError::Network{"down"}};
  w.view.slot = PlansPageView::Slot::failed;
  w.view.error = &error;
  w.run(3);
  EXPECT_TRUE(w.item("无法连接到服务,请检查网络后重试。"));
  EXPECT_TRUE(w.click(*w.item("plans-retry")).retry);
  // A list that loaded but is empty reads the same as having no account: no plans to choose from.
  std::vector<Offer> const none;
  w.view.slot = PlansPageView::Slot::loaded;
  w.view.offers = &none;
  w.run(3);
  EXPECT_TRUE(w.item("暂时没有可选套餐"));
}

// The page's answers on the account: what each request changes and starts.
TEST(PlansPage, AnswersChangeTheAccount) {
  // Needs no window: the hooks only log their calls, so both the effects and their order can be
  // compared.
  account::AccountState a;
  std::vector<std::string> calls;
  screens::PromptHooks hooks;
  hooks.start_plans_load = [&] { calls.push_back("plans"); };
  hooks.start_account_load = [&] { calls.push_back("load"); };
  hooks.open_url = [&](std::string const& u) { calls.push_back("open " + u); };
  hooks.record_telemetry = [&](std::string const& e, std::string const& p) { calls.push_back(e + " " + p); };

  a.me.emplace().purchase_url = "https://shop.example.test";
  a.me->entitlement = plan();
  PlansPageActions act;
  act.open_link = true;
  act.refresh_paid = true;
  screens::apply_plans_page(a, act, hooks);
  // Both requests arrive in one answer, and the order is fixed: the refresh is recorded and
  // started before the link opens.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(click {"name":"paid_refresh"})", "load",
                                             "open https://shop.example.test"}));
  ASSERT_TRUE(a.plan_watch);
  EXPECT_EQ(a.plan_watch->snapshot, plan());

  // A chosen plan opens the purchase window and no link.
  calls.clear();
  // Cleared so that the check below shows that this answer started no watch.
  a.plan_watch.reset();
  act = {};
  act.chosen = offers(1)[0];
  // Set together with a chosen plan on purpose: the plan must win, leaving the link unopened.
  act.open_link = true;
  screens::apply_plans_page(a, act, hooks);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(a.purchase_window->id, "plan-0");
  EXPECT_FALSE(a.plan_watch);

  act = {};
  act.redeem = true;
  act.retry = true;
  // Leftovers of an earlier dialog are planted so that opening the redeem form has to clear them.
  a.dialog_busy = true;
  a.dialog_error = records::ControlError{records::ControlError::Network{"x"}};
  screens::apply_plans_page(a, act, hooks);
  EXPECT_EQ(calls, (std::vector<std::string>{"plans"}));
  ASSERT_TRUE(std::holds_alternative<account::RedeemForm>(a.dialog));
  EXPECT_EQ(std::get<account::RedeemForm>(a.dialog), account::RedeemForm{});
  EXPECT_FALSE(a.dialog_busy);
  EXPECT_FALSE(a.dialog_error);

  // The view reads the account.
  a.me->devices = {{"d1", "A", "linux", true}, {"d2", "B", "android", false}};
  a.plans = offers(2);
  a.pay_methods = {{"alipay", "Alipay", "", ""}};
  auto const v = screens::plans_page_view(a);
  EXPECT_EQ(v.devices, 2u);
  EXPECT_EQ(v.online, 1u);
  EXPECT_EQ(v.slot, PlansPageView::Slot::loaded);
  EXPECT_EQ(v.offers->size(), 2u);
  EXPECT_TRUE(v.has_pay_methods);
  EXPECT_EQ(v.purchase_url, "https://shop.example.test");
}

}  // namespace
}  // namespace qel::gui::test
