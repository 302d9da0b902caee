#pragma once
// The user's settings, one small file each in the state folder: the exact
// bytes written, the readings accepted, the defaults.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::gui::shell {

enum class SplitMode : std::uint8_t { Full, Include, Exclude };
enum class TransportChoice : std::uint8_t { Auto, Quic, Tls };
enum class Theme : std::uint8_t { System, Light, Dark };
// 0 English, 1 Simplified Chinese, 2 Traditional Chinese.
using Language = std::uint8_t;

inline constexpr std::string_view kDefaultLocalNetworks = "10.0.0.0/8\n192.168.0.0/16";

struct Settings {
  bool bypass_local = true;
  std::string local_networks_text{kDefaultLocalNetworks};
  SplitMode split = SplitMode::Full;
  std::string split_networks_text;
  bool kill_switch = false;
  bool adblock = false;
  bool port_forward = false;
  bool usage_statistics = true;
  TransportChoice transport = TransportChoice::Auto;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Words in the files: "full"/"include"/"exclude", "auto"/"udp"/"tcp",
// "system"/"light"/"dark", "en"/"zh-Hans"/"zh-Hant".
std::string_view split_word(SplitMode m);
std::string_view transport_word(TransportChoice t);
std::string_view theme_word(Theme t);
std::string_view language_code(Language l);
// Diagnostic names: "Auto", "Quic", "Tls".
std::string_view transport_name(TransportChoice t);

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);

// The language-tag rule: "zh" first, then "tw"/"hk"/"mo"/"hant" anywhere
// after it for Traditional; anything else English.
Language language_from_tag(std::string_view tag);

// A settings file's text when it exists and is valid UTF-8.
std::optional<std::string> read_setting_file(const std::filesystem::path& state_folder, std::string_view name);
// A list file's entries: its lines (at "\n"), each trimmed, empty ones left
// out, in file order.
std::vector<std::string> setting_lines(std::string_view text);
// The folder created first; the content through the atomic writer, 0644.
// False when either failed (callers drop it).
bool write_setting_file(const std::filesystem::path& state_folder, std::string_view name, std::string_view content);

// The nine connection and statistics files, missing ones as defaults.
Settings read_settings(const std::filesystem::path& state_folder);
// Writes those nine files; nothing when the folder cannot be created.
void save_settings(const std::filesystem::path& state_folder, const Settings& s);

Theme read_theme(const std::filesystem::path& state_folder);
void save_theme(const std::filesystem::path& state_folder, Theme t);
// "language.txt" decides alone when readable; else the system's tag; else 0.
Language read_language(const std::filesystem::path& state_folder,
                       const std::function<std::optional<std::string>()>& system_tag);
void save_language(const std::filesystem::path& state_folder, Language l);

// QEL_LOW_GFX when set to valid text, else "low-graphics.txt": "1"/"on"/
// "true" on, "0"/"off"/"false" off; anything else the default, which is on
// exactly on a software renderer.
bool read_low_graphics(const std::filesystem::path& state_folder, const std::optional<std::string>& env_value,
                       bool software_renderer);

}  // namespace qel::gui::shell
