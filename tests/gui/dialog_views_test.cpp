// The account views' derived texts and pictures: names, plan text, the
// devices summary, dates, the avatar's initial, device icons, scroll height.

#include <gtest/gtest.h>

#include "qel-gui/screens/account_view.hpp"
#include "qel-gui/screens/account_draw.hpp"
#include "qel-gui/screens/device_list.hpp"
#include "qel-gui/screens/dialog_panels.hpp"

namespace qel::gui::screens {
namespace {

// The day number must be rounded down, not towards zero. In C++ -1 / 86'400 is 0, which would give
// 1970-01-01, but one second before the epoch belongs to the day before.
TEST(DialogViews, CivilDates) {
  struct Case {
    std::int64_t seconds;
    char const* date;
  };
  // The rows -86'400 and -86'401 lie on either side of a midnight: rounded down they are day -1
  // and day -2. The row for 2000 checks that a century year divisible by 400 has its leap day.
  for (auto c : {Case{0, "1970-01-01"}, Case{1'700'000'000, "2023-11-14"}, Case{-1, "1969-12-31"},
                 Case{-86'400, "1969-12-31"}, Case{-86'401, "1969-12-30"}, Case{951'782'400, "2000-02-29"},
                 Case{253'402'300'799, "9999-12-31"}, Case{-62'135'596'800, "0001-01-01"}})
    EXPECT_EQ(civil_date(c.seconds), c.date) << c.seconds;
}

// Upper-casing can lengthen a letter, as ß becomes SS, so the initial is a text and not one
// character. Spaces and punctuation are passed over: "-7up" gives 7, and a name with nothing else
// gives the middle dot.
TEST(DialogViews, AvatarInitial) {
  struct Case {
    char const* name;
    char const* initial;
  };
  for (auto c : {Case{"ann", "A"}, Case{"ßen", "SS"}, Case{"élise", "É"}, Case{"  ...!", "·"}, Case{"", "·"},
                 Case{"-7up", "7"}, Case{"李雷", "李"}, Case{"ŉ", "ʼN"}})
    EXPECT_EQ(avatar_initial(c.name), c.initial) << c.name;
}

// "Windows Phone" contains the name of a desktop system but must give 5, so the phone match has to
// win. An empty platform falls to 4, and "IPHONE" shows that case does not matter.
TEST(DialogViews, DeviceIcons) {
  struct Case {
    char const* platform;
    int kind;
  };
  for (auto c : {Case{"Windows", 4}, Case{"macOS", 4}, Case{"", 4}, Case{"Android 14", 5}, Case{"iOS", 5},
                 Case{"iPadOS", 5}, Case{"Windows Phone", 5}, Case{"IPHONE", 5}})
    EXPECT_EQ(device_icon_kind(c.platform), c.kind) << c.platform;
}

// The display name falls from the trimmed nickname to the e-mail and then to a word for the kind.
// An e-mail that is present but empty still ends that search, so its row expects an empty name and
// not "Member".
TEST(DialogViews, NamesPlanTextAndSummary) {
  struct Case {
    char const* name;
    std::string kind, nickname;
    std::optional<std::string> email;
    bool plan;
    kit::Language lang;
    std::string display, plan_text;
  };
  for (auto const& c : std::vector<Case>{
           {"guest", "guest", "", std::nullopt, false, kit::Language::en, "Guest", "Guest"},
           {"nickname of spaces", "member", "   ", "a@b.c", false, kit::Language::en, "a@b.c", "Member"},
           {"empty e-mail", "member", "", "", false, kit::Language::en, "", "Member"},
           {"member", "member", "", std::nullopt, false, kit::Language::zh_hans, "会员", "正式会员"},
           {"with plan", "member", " Ann ", std::nullopt, true, kit::Language::en, "Ann", "Pro"},
       }) {
    records::Me me;
    me.user.kind = c.kind;
    me.nickname = c.nickname;
    // Left unset for nullopt, because the rows treat a missing e-mail and an empty one
    // differently.
    if (c.email) me.user.email.emplace(*c.email);
    if (c.plan) {
      me.entitlement.emplace();
      me.entitlement->plan = "Pro";
    }
    DialogContext ctx;
    ctx.me = &me;
    ctx.language = c.lang;
    EXPECT_EQ(display_name(ctx), c.display) << c.name;
    EXPECT_EQ(plan_text(ctx), c.plan_text) << c.name;
  }
  records::Me me;
  me.devices = {{"1", "a", "", true}, {"2", "b", "", true}, {"3", "c", "", false}};
  DialogContext ctx;
  // The context only points at the record, so the entitlement added below shows up without
  // building a new context.
  ctx.me = &me;
  EXPECT_EQ(devices_summary(ctx, 2), "Devices  3  ·  2 online");
  me.entitlement.emplace();
  me.entitlement->max_devices = 5;
  EXPECT_EQ(devices_summary(ctx, 2), "Devices  3 / 5  ·  2 online");
  // A limit of 0 is still printed as a limit; the part after the slash is absent above, where the
  // record has no entitlement.
  me.entitlement->max_devices = 0;
  EXPECT_EQ(devices_summary(ctx, 2), "Devices  3 / 0  ·  2 online");
}

// 820 is 1000 less 180. The same step from 400 would give 220, yet 260 is expected, so a low
// window keeps a taller area than that.
TEST(DialogViews, AccountScrollHeight) {
  EXPECT_EQ(account_scroll_height(400.0f), 260);
  EXPECT_EQ(account_scroll_height(1000.0f), 820);
  EXPECT_EQ(account_scroll_height(std::nullopt), 420);
}

TEST(DialogViews, TrimAndCharacters) {
  EXPECT_EQ(trimmed(" \t a b \n"), "a b");
  EXPECT_EQ(trimmed("   "), "");
  // Input methods type full-width and no-break spaces; inner ones stay.
  EXPECT_EQ(trimmed("\u3000user@example.com\u00a0"), "user@example.com");
  EXPECT_EQ(trimmed("\u2003\u3000\u2028"), "");
  EXPECT_EQ(trimmed(" 12\u300034 "), "12\u300034");
  EXPECT_EQ(trimmed(" \xff\xfe "), "\xff\xfe");  // not UTF-8: kept as it is
  // Characters are counted, not bytes: these three take nine bytes in UTF-8.
  EXPECT_EQ(char_count("一二三"), 3u);
  EXPECT_EQ(char_count("abc"), 3u);
}

}  // namespace
}  // namespace qel::gui::screens
