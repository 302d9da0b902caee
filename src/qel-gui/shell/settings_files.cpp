/*
 * Each setting is a small text file that is read whole, checked as UTF-8, trimmed and compared
 * with a few fixed words. Unknown words lead to a default or fallback and are not reported as
 * errors. Saving goes through the same words, so the word functions and the comparisons in the
 * readers must change together. Language tags from the file and from the system share one parser,
 * while the low-graphics switch is only read here.
 */
#include "qel-gui/shell/settings_files.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "qel-core/fs.hpp"
#include "qel-core/text.hpp"
#include "qel-core/utf8.hpp"
#include "qel-gui/platform/desktop_platform.hpp"

namespace qel::gui::shell {

namespace fs = std::filesystem;

// Full and any value outside the enum give "full", which read_settings also assumes for unknown
// words.
std::string_view split_word(SplitMode m) {
  switch (m) {
    case SplitMode::Include: return "include";
    case SplitMode::Exclude: return "exclude";
    default: return "full";
  }
}
std::string_view transport_word(TransportChoice t) {
  switch (t) {
    case TransportChoice::Quic: return "udp";
    case TransportChoice::Tls: return "tcp";
    default: return "auto";
  }
}
std::string_view transport_name(TransportChoice t) {
  switch (t) {
    case TransportChoice::Quic: return "Quic";
    case TransportChoice::Tls: return "Tls";
    default: return "Auto";
  }
}
std::string_view theme_word(Theme t) {
  switch (t) {
    case Theme::Light: return "light";
    case Theme::Dark: return "dark";
    default: return "system";
  }
}
std::string_view language_code(Language l) {
  switch (l) {
    case 1: return "zh-Hans";
    case 2: return "zh-Hant";
    default: return "en";
  }
}

namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length; (U+FFFD, 1) for a bad byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 110 means two bytes, 1110 three, 11110 four. A
  // continuation byte matches none of them and gives 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For E3 80 80 that leaves 3, and two shifts by six make it 0x3000, the ideographic
  // space.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. A bad byte decodes to
// U+FFFD, which is no space, so trimming stops there.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = decode_at(s, 0);
    if (!unicode_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the start of the last character, looking at no more
    // than four bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto [c, len] = decode_at(s, start);
    // The character must end exactly at the end of the text. In 20 80 the step back lands on the
    // space, but its length of 1 leaves the stray byte uncovered, so nothing is cut.
    if (start + len != s.size() || !unicode_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

Language language_from_tag(std::string_view tag) {
  // Case and separator are evened out first: "zh_TW" becomes "zh-tw" and gives 2, "zh-Hans" gives
  // 1, "en-US" gives 0. The parts below are views into this copy, so it must stay unchanged once
  // they are taken.
  std::string t(trim_unicode(tag));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  while (true) {
    auto dash = rest.find('-');
    // Without a dash the whole rest is added, so there is at least one part and front() is valid
    // even for an empty tag.
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.front() != "zh") return 0;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo" || parts[i] == "hant") return 2;
  }
  return 1;
}

std::optional<std::string> read_setting_file(const fs::path& state_folder, std::string_view name) {
  std::ifstream in(state_folder / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty file gives an empty text, not nullopt. Callers rely on the difference: only a missing
  // or unreadable file counts as unset.
  auto text = ss.str();
  if (!qel::utf8_valid(text)) return std::nullopt;
  return text;
}

std::vector<std::string> setting_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto const end = text.find('\n');
    if (auto line = trim_ascii(text.substr(0, end)); !line.empty()) out.emplace_back(line);
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool write_setting_file(const fs::path& state_folder, std::string_view name, std::string_view content) {
  if (!platform::create_private_folder(state_folder)) return false;
  return core::write_file_atomically(state_folder / name, content, 0644).has_value();
}

namespace {

std::optional<std::string> trimmed(const fs::path& folder, std::string_view name) {
  auto t = read_setting_file(folder, name);
  if (!t) return std::nullopt;
  // Copied into a string because the trimmed view points into t, which ends with this function.
  return std::string(trim_unicode(*t));
}

// Off only for exactly "0" (a one-character text); on otherwise.
bool on_unless_zero(const std::optional<std::string>& t, bool fallback) {
  if (!t) return fallback;
  // The fallback is for a missing file only; an empty file or an unknown word means on.
  return !(*t == "0");
}
bool on_if_one(const std::optional<std::string>& t) { return t && *t == "1"; }

std::string_view bit(bool on) { return on ? "1" : "0"; }

}  // namespace

Settings read_settings(const fs::path& folder) {
  Settings s;
  s.bypass_local = on_unless_zero(trimmed(folder, "bypass-local.txt"), true);
  // A file with nothing but white space keeps the default networks, so a list saved empty reads
  // back as the default. The split list below is taken as it stands, even when empty.
  if (auto t = read_setting_file(folder, "local-networks.txt"); t && !trim_unicode(*t).empty()) s.local_networks_text = *t;
  if (auto t = trimmed(folder, "transport.txt")) {
    s.transport = *t == "udp" ? TransportChoice::Quic : *t == "tcp" ? TransportChoice::Tls : TransportChoice::Auto;
  }
  if (auto t = trimmed(folder, "split.txt")) {
    s.split = *t == "include" ? SplitMode::Include : *t == "exclude" ? SplitMode::Exclude : SplitMode::Full;
  }
  if (auto t = read_setting_file(folder, "split-networks.txt")) s.split_networks_text = *t;
  s.kill_switch = on_if_one(trimmed(folder, "kill-switch.txt"));
  s.adblock = on_if_one(trimmed(folder, "adblock.txt"));
  s.port_forward = on_if_one(trimmed(folder, "port-forward.txt"));
  s.usage_statistics = on_unless_zero(trimmed(folder, "telemetry.txt"), true);
  return s;
}

void save_settings(const fs::path& folder, const Settings& s) {
  if (!platform::create_private_folder(folder)) return;
  // Each file is written on its own, and a failure does not stop the ones after it.
  auto put = [&](std::string_view name, std::string_view content) {
    (void)core::write_file_atomically(folder / name, content, 0644);
  };
  put("bypass-local.txt", bit(s.bypass_local));
  // White space at the ends is not stored, so a list typed with a final line break reads back
  // without it.
  put("local-networks.txt", trim_unicode(s.local_networks_text));
  put("split.txt", split_word(s.split));
  put("split-networks.txt", trim_unicode(s.split_networks_text));
  put("kill-switch.txt", bit(s.kill_switch));
  put("adblock.txt", bit(s.adblock));
  put("port-forward.txt", bit(s.port_forward));
  put("telemetry.txt", bit(s.usage_statistics));
  put("transport.txt", transport_word(s.transport));
}

Theme read_theme(const fs::path& folder) {
  auto t = trimmed(folder, "theme.txt");
  if (!t) return Theme::System;
  return *t == "dark" ? Theme::Dark : *t == "light" ? Theme::Light : Theme::System;
}

void save_theme(const fs::path& folder, Theme t) { (void)write_setting_file(folder, "theme.txt", theme_word(t)); }

Language read_language(const fs::path& folder, const std::function<std::optional<std::string>()>& system_tag) {
  // A readable file settles it even when its tag is unknown or empty: that gives English without
  // asking the system.
  if (auto t = read_setting_file(folder, "language.txt")) return language_from_tag(*t);
  auto system = system_tag ? system_tag() : std::nullopt;
  return system ? language_from_tag(*system) : 0;
}

void save_language(const fs::path& folder, Language l) {
  (void)write_setting_file(folder, "language.txt", language_code(l));
}

bool read_low_graphics(const fs::path& folder, const std::optional<std::string>& env_value, bool software_renderer) {
  std::optional<std::string> value;
  // A valid environment value hides the file even if its word is unknown: "maybe" goes straight to
  // the renderer default. Only an unset or invalid value lets the file be read.
  if (env_value && qel::utf8_valid(*env_value)) value = std::string(trim_unicode(*env_value));
  else value = trimmed(folder, "low-graphics.txt");
  if (value) {
    if (*value == "1" || *value == "on" || *value == "true") return true;
    if (*value == "0" || *value == "off" || *value == "false") return false;
  }
  return software_renderer;
}

}  // namespace qel::gui::shell
