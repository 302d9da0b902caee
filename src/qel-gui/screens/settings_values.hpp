#pragma once
// The texts and decisions of the settings screens that need no drawing:
// tile values, the update, diagnostics and service row values, the
// forwarded-port value, the Telegram link and the mail-program rule.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <expected>
#include <variant>

#include "qel-gui/kit/texts.hpp"
#include "qel-gui/shell/settings_files.hpp"

#ifndef QEL_MESSENGER_SHORT_DOMAIN
#define QEL_MESSENGER_SHORT_DOMAIN "t.me"
#endif
#ifndef QEL_MESSENGER_LONG_DOMAIN
#define QEL_MESSENGER_LONG_DOMAIN "telegram.me"
#endif

namespace qel::gui::screens {

inline constexpr std::string_view kMessengerShortDomain = QEL_MESSENGER_SHORT_DOMAIN;
inline constexpr std::string_view kMessengerLongDomain = QEL_MESSENGER_LONG_DOMAIN;
inline constexpr std::string_view kDisplayName = "Lumivex";

struct TextChoice {
  kit::Language language = kit::Language::en;
  bool cjk = false;
  std::string_view operator()(kit::TextId id) const { return kit::text(id, language, cjk); }
};

// "Lumivex v0.1.84": the display name and the program's version.
std::string about_value();

// Tile values.
std::string_view transport_value(TextChoice t, shell::TransportChoice v);
std::string_view split_value(TextChoice t, shell::SplitMode mode, bool bypass_local);
std::string_view on_off(TextChoice t, bool on);
std::string_view language_own_name(TextChoice t);
std::string_view theme_value(TextChoice t, std::uint8_t theme);

// The update row: a found release, a check under way (5 s, a start instant
// in the future, or no answer yet), a check that failed, an answered check,
// or none started. check_failed is none until the last check answers.
std::string update_value(TextChoice t, std::optional<std::string> const& offered_version,
                         std::optional<std::chrono::steady_clock::time_point> last_check,
                         std::optional<bool> check_failed, std::chrono::steady_clock::time_point now);

// The diagnostics outcome: the saved package, or why not.
using DiagnosticsOutcome = std::expected<std::filesystem::path, std::string>;
std::string diagnostics_value(TextChoice t, bool running, std::optional<DiagnosticsOutcome> const& result);

// service_problem 255 is none; version none without a status snapshot.
std::string service_value(TextChoice t, bool installing, std::uint8_t service_problem,
                          std::optional<std::string> const& version);

// The forwarded-port row's value, and whether its Copy button shows.
struct PortView {
  std::string value;
  bool copy = false;
};
PortView forwarded_port_value(TextChoice t, bool connected, std::uint32_t port, bool port_forward);

// The link of the site's Telegram text, or none for no row.
std::optional<std::string> telegram_link(std::string_view site_text);

// The mail program gets only an address that cannot carry more than an
// address: no control characters, white space, quotes, "?", "&", "#" or
// "%", and an "@".
bool mail_address_may_open(std::string_view email);

}  // namespace qel::gui::screens
