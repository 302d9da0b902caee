// The settings screens' texts and rules that need no window: the tile grid,
// the row values, the Telegram link, the mail rule and the list editor's
// parse and status.

#include <gtest/gtest.h>

#include "qel-gui/screens/settings_networks.hpp"
#include "qel-gui/screens/settings_pages.hpp"
#include "qel-gui/screens/settings_screen.hpp"
#include "qel-gui/screens/settings_values.hpp"

namespace qel::gui::screens {
namespace {

using namespace std::chrono_literals;
using kit::Language;

TextChoice const en{Language::en, true};
TextChoice const hans{Language::zh_hans, true};
TextChoice const hant{Language::zh_hant, true};

TEST(SettingsValues, TileGridColumnsByWidth) {
  struct Case {
    float width;
    int columns, rows;
    float height;
  };
  // The column count steps up at 620 and 860, both inclusive, and 859.5 is not rounded up to the
  // next step. The heights fit rows of 96 with gaps of 10: 4 * 96 + 3 * 10 = 414, 3 * 96 + 2 * 10
  // = 308, 2 * 96 + 10 = 202.
  for (auto c : {Case{619, 2, 4, 414}, Case{620, 3, 3, 308}, Case{859.5f, 3, 3, 308}, Case{860, 4, 2, 202}}) {
    auto const g = tile_grid(c.width);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    EXPECT_EQ(g.rows, c.rows) << c.width;
    EXPECT_FLOAT_EQ(g.height, c.height) << c.width;
    // Tiles and gaps fill the width with nothing left over: 620 is three tiles of 200 and two gaps
    // of 10. Tile widths can be fractional, 207.5 at 860.
    EXPECT_FLOAT_EQ(g.tile_width * float(g.columns) + float(g.columns - 1) * 10, c.width);
  }
}

TEST(SettingsValues, TileValues) {
  EXPECT_EQ(split_value(en, shell::SplitMode::Full, false), "All traffic");
  EXPECT_EQ(split_value(hans, shell::SplitMode::Full, false), "全部流量");
  EXPECT_EQ(split_value(hant, shell::SplitMode::Full, false), "全部流量");
  EXPECT_EQ(split_value(en, shell::SplitMode::Full, true), "All, local networks aside");
  EXPECT_EQ(split_value(hant, shell::SplitMode::Exclude, true), "排除指定網段");
  EXPECT_EQ(transport_value(hans, shell::TransportChoice::Tls), "稳定优先(TCP)");
  EXPECT_EQ(on_off(hant, true), "開啟");
  // Without a Chinese font every text is English, the language tile too.
  TextChoice const no_font{Language::zh_hant, false};
  EXPECT_EQ(language_own_name(no_font), "English");
  EXPECT_EQ(on_off(no_font, false), "Off");
  EXPECT_EQ(language_own_name(hant), "繁體中文");
  EXPECT_EQ(theme_value(hans, 2), "深色");
}

TEST(SettingsValues, UpdateRow) {
  auto const t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_EQ(update_value(en, std::nullopt, std::nullopt, std::nullopt, t0), "Lumivex v0.1.84");
  // An answer that is already in stays hidden until five seconds after the start: at 4.9 seconds
  // the row still says it is checking, at exactly 5 it shows the result.
  EXPECT_EQ(update_value(en, std::nullopt, t0 - 4900ms, false, t0), "Checking…");
  EXPECT_EQ(update_value(en, std::nullopt, t0 - 5s, false, t0), "Up to date: 0.1.84");
  // The elapsed time is -3 seconds, which counts as less than five instead of wrapping to a large
  // number.
  EXPECT_EQ(update_value(en, std::nullopt, t0 + 3s, false, t0), "Checking…");  // a start in the future
  EXPECT_EQ(update_value(hant, std::string("0.2.0"), t0 - 10s, false, t0), "有新版本: 0.2.0");
  EXPECT_EQ(update_value(hans, std::nullopt, t0 - 60s, false, t0), "已是最新: 0.1.84");
  // A check that failed (a refusal such as 404, no address reached, an
  // unreadable reply) is not up to date; one without an answer still checks.
  EXPECT_EQ(update_value(en, std::nullopt, t0 - 60s, true, t0), "Could not check for updates");
  EXPECT_EQ(update_value(hans, std::nullopt, t0 - 60s, true, t0), "无法检查更新");
  EXPECT_EQ(update_value(en, std::nullopt, t0 - 2s, true, t0), "Checking…");
  EXPECT_EQ(update_value(en, std::nullopt, t0 - 60s, std::nullopt, t0), "Checking…");
}

TEST(SettingsValues, DiagnosticsAndServiceRows) {
  // Work in progress outranks an earlier outcome, so the old path is not shown while a new package
  // is written.
  EXPECT_EQ(diagnostics_value(en, true, std::filesystem::path("/x.zip")), "Writing the package…");
  EXPECT_EQ(diagnostics_value(en, false, std::nullopt),
            "The log, versions and network settings in one zip, for support");
  EXPECT_EQ(diagnostics_value(hans, false, DiagnosticsOutcome{std::filesystem::path("/d/p.zip")}), "已保存: /d/p.zip");
  EXPECT_EQ(diagnostics_value(en, false, DiagnosticsOutcome{std::unexpected(std::string("disk full"))}), "Failed: disk full");
  EXPECT_EQ(service_value(en, true, 0, std::nullopt), "Installing…");
  // The number picks the text: 5 gives this notice even though a version is known, while 255 below
  // appends the version. With no version the label ends after its colon and space.
  EXPECT_EQ(service_value(en, false, 5, std::string("0.1.84")),
            "The background service only works for the user logged in at this computer's screen.");
  EXPECT_EQ(service_value(hans, false, 0, std::nullopt), "Lumivex的后台服务未安装或未运行,连接需要它。");
  EXPECT_EQ(service_value(en, false, 255, std::string("0.1.80")), "Running. Click to repair: 0.1.80");
  EXPECT_EQ(service_value(en, false, 255, std::nullopt), "Running. Click to repair: ");
}

TEST(SettingsValues, ForwardedPortView) {
  struct Case {
    bool connected;
    std::uint32_t port;
    bool on;
    std::string value;
    bool copy;
  };
  // A port number shows only while connected, so 4000 without a connection stays hidden, and 40123
  // shows even with the switch off. With no number to show, the switch decides between a waiting
  // text and the dash. Copy is true just for the real number, so a placeholder is not offered for
  // copying.
  for (auto const& c : {Case{false, 0, false, "—", false}, Case{false, 4000, true, "shown once connected", false},
                        Case{true, 40123, false, "40123", true}, Case{true, 0, true, "assigning…", false},
                        Case{true, 0, false, "—", false}}) {
    auto const v = forwarded_port_value(en, c.connected, c.port, c.on);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.copy, c.copy) << c.value;
  }
  EXPECT_EQ(forwarded_port_value(hant, true, 0, true).value, "分配中…");
}

TEST(SettingsValues, TelegramLink) {
  struct Case {
    std::string site;
    std::optional<std::string> link;
  };
  std::string const base = "https://" + std::string(kMessengerShortDomain) + "/";
  std::string const short_prefix = std::string(kMessengerShortDomain) + "/";
  std::string const long_prefix = std::string(kMessengerLongDomain) + "/";
  // Blanks around the text are trimmed, and an http or https address then passes as it is.
  // Otherwise the domain prefix, even a repeated one, and an `@` are stripped: prefix + prefix +
  // "name" ends as "name". A hyphen in the name or another scheme gives no link. A lone "@" is not
  // treated as empty input and yields the bare base.
  Case const cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"@lumi_vex1", base + "lumi_vex1"},
      {short_prefix + short_prefix + "name", base + "name"},
      {short_prefix + "name", base + "name"},
      {long_prefix + "@name", base + "name"},
      {"lumi-vex", std::nullopt},
      {"@", base},
      {" https://example.org/x?y ", "https://example.org/x?y"},
      {"http://h/p", "http://h/p"},
      {"javascript:alert(1)", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(telegram_link(c.site), c.link) << c.site;
}

TEST(SettingsValues, MailProgramOnlyForPlainAddresses) {
  struct Case {
    std::string email;
    bool opens;
  };
  // Several refused characters have a meaning in a mailto link: `?` and `&` introduce further
  // fields, `#` starts a fragment and `%0a` decodes to a line break. The rule is narrower than the
  // mail standard, which permits an apostrophe or a quoted local part. Bytes outside printable
  // ASCII are refused too, such as 0x7f and the UTF-8 no-break space (c2 a0).
  Case const cases[] = {
      {"help@lumivex.example", true},
      {"a.b+c@d.example", true},
      {"help @x.example", false},
      {"help\t@x.example", false},
      {"help@x.example\r", false},
      {"help@x.example\nBcc: y@z", false},
      {"\"q\"@x.example", false},
      {"o'neil@x.example", false},
      {"help@x.example?attach=/etc/passwd", false},
      {"help@x.example&cc=y@z", false},
      {"help@x.example#frag", false},
      {"help%0a@x.example", false},
      {"help\x7f@x.example", false},
      {"help\xc2\xa0@x.example", false},
      {"no-at-sign.example", false},
  };
  for (auto const& c : cases) EXPECT_EQ(mail_address_may_open(c.email), c.opens) << c.email;
}

TEST(SettingsValues, KillSwitchOffActions) {
  // A true first argument decides alone; the second matters when the first is false, where it
  // separates release from nothing.
  EXPECT_EQ(kill_switch_off_action(true, true), KillSwitchOff::signal_tasks);
  EXPECT_EQ(kill_switch_off_action(true, false), KillSwitchOff::signal_tasks);
  EXPECT_EQ(kill_switch_off_action(false, true), KillSwitchOff::release);
  EXPECT_EQ(kill_switch_off_action(false, false), KillSwitchOff::nothing);
}

std::string network_text(IpNetwork const& n) { return n.to_string(); }

TEST(SettingsValues, NetworkListParseAndStatus) {
  struct Case {
    std::string text;
    std::vector<std::string> networks;
    std::vector<std::string> invalid;
    bool has_default;
    std::string status;
    bool error;
  };
  Case const cases[] = {
      {"10.1.2.3/8", {"10.0.0.0/8"}, {}, false, "", false},
      {"10.0.0.0", {}, {"10.0.0.0"}, false, "Not a network: 10.0.0.0", true},
      {"10.0.0.0/33\n2001:db8::/129", {}, {"10.0.0.0/33", "2001:db8::/129"}, false,
       "Not a network: 10.0.0.0/33, 2001:db8::/129", true},
      {"  192.168.1.0/24  \r\n2001:db8:1::5/48\r\n", {"192.168.1.0/24", "2001:db8:1::/48"}, {}, true, "", false},
      {"", {}, {}, true, "Empty: 10.0.0.0/8 and 192.168.0.0/16 apply", false},
      {" \n\t\n", {}, {}, false, "Empty: nothing is split, all traffic goes through the tunnel", false},
      {"abc\n1.2.3/8", {}, {"abc", "1.2.3/8"}, false, "Not a network: abc, 1.2.3/8", true},
      {"0.0.0.0/0\n1.1.1.1/32\n1.1.1.1/32", {"0.0.0.0/0", "1.1.1.1/32", "1.1.1.1/32"}, {}, false, "", false},
  };
  for (auto const& c : cases) {
    auto const parse = parse_network_list(c.text);
    std::vector<std::string> nets;
    for (auto const& n : parse.networks) nets.push_back(network_text(n));
    EXPECT_EQ(nets, c.networks) << c.text;
    EXPECT_EQ(parse.invalid, c.invalid) << c.text;
    auto const status = network_list_status(parse, c.has_default, Language::en, true);
    EXPECT_EQ(status.text, c.status) << c.text;
    EXPECT_EQ(status.error, c.error) << c.text;
  }
  auto const zh = network_list_status(parse_network_list("x"), false, Language::zh_hant, true);
  EXPECT_EQ(zh.text, "不是網段: x");
}

}  // namespace
}  // namespace qel::gui::screens
