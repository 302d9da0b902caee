// The settings files: defaults, what each reading accepts, the exact bytes
// written, the language tags and the low-graphics rule.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qel-gui/shell/settings_files.hpp"
#include "shell_support.hpp"

namespace qel::gui::shell {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Checks the settings folder from both sides: what the readers make of missing, odd or broken
// files, and which bytes the savers leave behind. Each setting has its own small text file, so a
// test writes one file, reads it back through the shell's functions and compares. The later tests
// cover rules that choose between sources: language file or system, and variable, file or default
// for low graphics. Each test works in a fresh TempFolder, so no file carries over.
TEST(SettingsFiles, NoFilesGiveTheDefaults) {
  TempFolder tmp;
  auto s = read_settings(tmp.path());
  EXPECT_EQ(s, Settings{});
  EXPECT_TRUE(s.bypass_local);
  EXPECT_TRUE(s.usage_statistics);
  EXPECT_FALSE(s.kill_switch || s.adblock || s.port_forward);
  EXPECT_EQ(s.local_networks_text, "10.0.0.0/8\n192.168.0.0/16");
  EXPECT_EQ(read_theme(tmp.path()), Theme::System);
  EXPECT_FALSE(std::filesystem::exists(tmp / "bypass-local.txt")) << "reading creates nothing";
}

// A switch leaves its default for one exact character after trimming: "0" turns off those that
// start on, "1" turns on those that start off. So "00" keeps statistics on and "true" keeps the
// kill switch off. The words for transport and split are trimmed too, but their case counts.
// Network lists come back untrimmed unless they are blank, and then the local list takes its
// default.
TEST(SettingsFiles, Readings) {
  struct Case {
    const char* file;
    const char* content;
    // Each case looks at the one field its file controls.
    std::function<bool(const Settings&)> holds;
  } cases[] = {
      {"bypass-local.txt", "0\r\n", [](auto& s) { return !s.bypass_local; }},
      {"bypass-local.txt", "0 0", [](auto& s) { return s.bypass_local; }},
      {"bypass-local.txt", "off", [](auto& s) { return s.bypass_local; }},
      {"telemetry.txt", "00", [](auto& s) { return s.usage_statistics; }},
      {"telemetry.txt", "\u3000" "0\u00a0", [](auto& s) { return !s.usage_statistics; }},
      {"kill-switch.txt", "true", [](auto& s) { return !s.kill_switch; }},
      {"kill-switch.txt", " 1\n", [](auto& s) { return s.kill_switch; }},
      {"adblock.txt", "1", [](auto& s) { return s.adblock; }},
      {"port-forward.txt", "1", [](auto& s) { return s.port_forward; }},
      {"transport.txt", "UDP", [](auto& s) { return s.transport == TransportChoice::Auto; }},
      {"transport.txt", "udp\n", [](auto& s) { return s.transport == TransportChoice::Quic; }},
      {"transport.txt", "tcp", [](auto& s) { return s.transport == TransportChoice::Tls; }},
      {"split.txt", "  include \n", [](auto& s) { return s.split == SplitMode::Include; }},
      {"split.txt", "exclude", [](auto& s) { return s.split == SplitMode::Exclude; }},
      {"split.txt", "Include", [](auto& s) { return s.split == SplitMode::Full; }},
      {"local-networks.txt", " \n\n  ", [](auto& s) { return s.local_networks_text == kDefaultLocalNetworks; }},
      {"local-networks.txt", "\n10.1.0.0/16 \n", [](auto& s) { return s.local_networks_text == "\n10.1.0.0/16 \n"; }},
      {"split-networks.txt", " 1.2.3.0/24\r\n", [](auto& s) { return s.split_networks_text == " 1.2.3.0/24\r\n"; }},
      {"kill-switch.txt", "1\xff", [](auto& s) { return !s.kill_switch; }},  // not UTF-8: missing
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a file from an earlier case cannot decide this one.
    TempFolder tmp;
    write_text(tmp / c.file, c.content);
    EXPECT_TRUE(c.holds(read_settings(tmp.path()))) << c.file << " holding \"" << c.content << "\"";
  }
}

TEST(SettingsFiles, SaveWritesTheExactBytes) {
  TempFolder tmp;
  // This folder does not exist yet, so the save has to create it.
  auto folder = tmp / "state";
  Settings s;
  s.bypass_local = false;
  // Saving cuts the white space at both ends and keeps the inner line break as it is, \r\n
  // included.
  s.local_networks_text = "  \n10.0.0.0/8\r\n172.16.0.0/12\n \n";
  s.split = SplitMode::Exclude;
  s.split_networks_text = "   ";
  s.kill_switch = true;
  s.transport = TransportChoice::Tls;
  save_settings(folder, s);
  std::pair<const char*, const char*> files[] = {
      {"bypass-local.txt", "0"},   {"local-networks.txt", "10.0.0.0/8\r\n172.16.0.0/12"},
      {"split.txt", "exclude"},    {"split-networks.txt", ""},
      {"kill-switch.txt", "1"},    {"adblock.txt", "0"},
      {"port-forward.txt", "0"},   {"telemetry.txt", "1"},
      {"transport.txt", "tcp"},
  };
  for (auto [name, content] : files) {
    EXPECT_EQ(read_text(folder / name), content) << name;
    // Zeroed first, so a failed stat leaves mode 0 and the check below fails.
    struct stat st{};
    ::stat((folder / name).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  auto back = read_settings(folder);
  // A blank list of split networks stays empty on the way back, while a blank local list would
  // have turned into the default.
  EXPECT_EQ(back.split_networks_text, "");
  EXPECT_EQ(back.kill_switch, true);
  EXPECT_EQ(back.local_networks_text, "10.0.0.0/8\r\n172.16.0.0/12");
  save_theme(folder, Theme::Dark);
  EXPECT_EQ(read_text(folder / "theme.txt"), "dark");
  EXPECT_EQ(read_theme(folder), Theme::Dark);
  save_language(folder, 2);
  EXPECT_EQ(read_text(folder / "language.txt"), "zh-Hant");
  // No temporary file may stay next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(folder / "theme.txt.tmp"));
}

TEST(SettingsFiles, AFolderThatCannotBeMadeWritesNothing) {
  TempFolder tmp;
  write_text(tmp / "blocker", "a file");
  // "blocker" is a plain file, so no folder can be made below it. The save must come back without
  // throwing, and the single write reports false.
  save_settings(tmp / "blocker/state", Settings{});
  EXPECT_FALSE(write_setting_file(tmp / "blocker/state", "theme.txt", "dark"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "blocker/state"));
}

// Case is ignored and "_" counts as "-". The first part must be exactly "zh", so "zhx" and
// "hant-zh" give 0. The region outweighs the script: "zh-Hans-HK" gives 2 although "zh-Hans" alone
// gives 1.
TEST(SettingsFiles, LanguageTags) {
  struct Case {
    const char* tag;
    Language language;
  } cases[] = {
      {"en", 0}, {"EN-us", 0}, {"fr", 0}, {"de-DE", 0}, {"", 0}, {"hant-zh", 0}, {"zhx", 0},
      {"zh", 1}, {"ZH", 1}, {"zh-Hans", 1}, {"ZH_cn", 1}, {"zh-SG", 1}, {" zh\n", 1},
      {"zh-Hant", 2}, {"zh_TW", 2}, {"zh-hant-tw", 2}, {"zh-HK", 2}, {"zh-MO", 2}, {"zh-Hans-HK", 2},
  };
  for (auto c : cases) EXPECT_EQ(language_from_tag(c.tag), c.language) << c.tag;

  TempFolder tmp;
  // Counts how often the system is asked: once with no file and once for the file that is not
  // UTF-8, but not for the empty file, which makes 2.
  int asked = 0;
  auto system = [&]() -> std::optional<std::string> {
    ++asked;
    return "zh_TW";
  };
  EXPECT_EQ(read_language(tmp.path(), system), 2) << "no file: the system's language";
  write_text(tmp / "language.txt", "");
  EXPECT_EQ(read_language(tmp.path(), system), 0) << "a readable file decides alone";
  write_text(tmp / "language.txt", "zh\xff");
  EXPECT_EQ(read_language(tmp.path(), system), 2) << "not UTF-8 counts as missing";
  EXPECT_EQ(asked, 2);
  // With neither a file nor an answer from the system, the language is 0.
  EXPECT_EQ(read_language(tmp / "none", [] { return std::optional<std::string>(); }), 0);
}

TEST(SettingsFiles, TrimIsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode("\u2003\u3000 a b\u00a0\u2029\u0085"), "a b");
  EXPECT_EQ(trim_unicode("\u200b" "a"), "\u200b" "a") << "zero width space is not white space";
  // A byte that is not UTF-8 is kept, and the spaces around it still go.
  EXPECT_EQ(trim_unicode(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode(" \t\n"), "");
}

// The arguments after the folder are the variable and the default. A known word in the variable
// wins, then a known word in the file, then the default.
TEST(SettingsFiles, LowGraphicsRule) {
  TempFolder tmp;
  EXPECT_TRUE(read_low_graphics(tmp.path(), std::nullopt, true));
  EXPECT_FALSE(read_low_graphics(tmp.path(), std::nullopt, false));
  write_text(tmp / "low-graphics.txt", " on\n");
  EXPECT_TRUE(read_low_graphics(tmp.path(), std::nullopt, false));
  EXPECT_FALSE(read_low_graphics(tmp.path(), std::string("false"), true)) << "the variable decides";
  // The file still says "on" here, so false shows that an unknown word in the variable goes
  // straight to the default and skips the file.
  EXPECT_FALSE(read_low_graphics(tmp.path(), std::string("yes"), false)) << "an unknown word keeps the default";
  EXPECT_TRUE(read_low_graphics(tmp.path(), std::string("\xff"), false)) << "not text: the file is read";
  write_text(tmp / "low-graphics.txt", "ON");
  // "ON" is not a known word in the file, where case counts, so both calls return the default they
  // were given.
  EXPECT_TRUE(read_low_graphics(tmp.path(), std::nullopt, true));
  EXPECT_FALSE(read_low_graphics(tmp.path(), std::nullopt, false));
}

}  // namespace
}  // namespace qel::gui::shell
