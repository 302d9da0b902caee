/*
 * Turns settings and connection state into the short texts that the settings tiles and rows show.
 * The functions get what they need as arguments and don't touch the App, so the same input gives
 * the same text. Fixed words come back as views, while texts with a version, path or port are
 * built as strings. The last two functions instead examine text meant for a link: one builds a
 * messenger link, the other decides whether a mail address may be opened.
 */
#include "qel-gui/screens/settings_values.hpp"

#include <fmt/format.h>

#include "qel-gui/link/ipc_client.hpp"

namespace qel::gui::screens {

using kit::TextId;

std::string about_value() { return fmt::format("{} v{}", kDisplayName, kDesktopVersion); }

// Auto leaves the switch and shares the final return, so a number outside the enum also reads as
// Auto.
std::string_view transport_value(TextChoice t, shell::TransportChoice v) {
  switch (v) {
    case shell::TransportChoice::Quic: return t(TextId::transport_quic);
    case shell::TransportChoice::Tls: return t(TextId::transport_tls);
    case shell::TransportChoice::Auto: break;
  }
  return t(TextId::transport_auto);
}

// bypass_local matters only in Full mode; Include and Exclude return before it is looked at.
std::string_view split_value(TextChoice t, shell::SplitMode mode, bool bypass_local) {
  switch (mode) {
    case shell::SplitMode::Include: return t(TextId::split_value_include);
    case shell::SplitMode::Exclude: return t(TextId::split_value_exclude);
    case shell::SplitMode::Full: break;
  }
  return t(bypass_local ? TextId::split_value_bypass : TextId::split_value_all);
}

std::string_view on_off(TextChoice t, bool on) { return t(on ? TextId::switch_on : TextId::switch_off); }

std::string_view language_own_name(TextChoice t) {
  // Without the font the Chinese names could not be drawn, so the English one is shown even if a
  // Chinese language is set.
  if (!t.cjk) return "English";
  switch (t.language) {
    case kit::Language::zh_hans: return "简体中文";
    case kit::Language::zh_hant: return "繁體中文";
    case kit::Language::en: break;
  }
  return "English";
}

// theme is the number of kit::Theme, as the overview casts it; values other than 1 and 2 read as
// the system theme.
std::string_view theme_value(TextChoice t, std::uint8_t theme) {
  if (theme == 1) return t(TextId::theme_light);
  if (theme == 2) return t(TextId::theme_dark);
  return t(TextId::theme_system);
}

std::string update_value(TextChoice t, std::optional<std::string> const& offered_version,
                         std::optional<std::chrono::steady_clock::time_point> last_check,
                         std::optional<bool> check_failed, std::chrono::steady_clock::time_point now) {
  // An offered version outranks the state of any check. It is appended without a space, so a
  // separator has to be part of the translated text.
  if (offered_version) return std::string(t(TextId::new_version_available)) + *offered_version;
  if (last_check) {
    // "Checking" stays for at least five seconds, so that a quick answer doesn't make it flash by,
    // and longer while check_failed is empty. A check begun at 100 s and answered at 101 s still
    // reads as checking at 103 s and shows its result from 105 s.
    if (*last_check > now || now - *last_check < std::chrono::seconds(5) || !check_failed)
      return std::string(t(TextId::update_checking));
    // A check that got no answer says nothing about being up to date.
    if (*check_failed) return std::string(t(TextId::update_check_failed));
    return fmt::format("{} {}", t(TextId::up_to_date), kDesktopVersion);
  }
  return about_value();
}

std::string diagnostics_value(TextChoice t, bool running, std::optional<DiagnosticsOutcome> const& result) {
  if (running) return std::string(t(TextId::diagnostics_writing));
  if (!result) return std::string(t(TextId::diagnostics_idle));
  // Two levels are tested: the optional tells whether an export has ended, the outcome inside it
  // whether that export worked. It holds the path on success and the error otherwise.
  if (*result) return fmt::format("{} {}", t(TextId::diagnostics_saved), (*result)->string());
  return fmt::format("{} {}", t(TextId::diagnostics_failed), result->error());
}

// problem is an index into rows, whose order must follow the numbers of the service state: 2 gives
// the "lost" text. A number of 6 or more means no problem, and the running text with the version
// is shown.
std::string service_value(TextChoice t, bool installing, std::uint8_t problem, std::optional<std::string> const& version) {
  if (installing) return std::string(t(TextId::service_installing));
  static constexpr TextId rows[] = {TextId::service_row_unavailable, TextId::service_row_mismatch,
                                    TextId::service_row_lost,        TextId::service_row_busy,
                                    TextId::service_row_invalid,     TextId::service_row_denied};
  if (problem < std::size(rows)) return std::string(t(rows[problem]));
  return fmt::format("{} {}", t(TextId::service_running_repair), version.value_or(""));
}

// The second field tells the view whether to offer Copy. Without a connection a port left from
// before is ignored; with one, a nonzero port is shown even if the setting is off. So (connected,
// 5000) gives "5000" and true, while (connected, 0) gives the assigning text or a dash.
PortView forwarded_port_value(TextChoice t, bool connected, std::uint32_t port, bool port_forward) {
  if (!connected) return {port_forward ? std::string(t(TextId::port_once_connected)) : "—", false};
  if (port != 0) return {std::to_string(port), true};
  return {port_forward ? std::string(t(TextId::port_assigning)) : "—", false};
}

namespace {

// An empty prefix has to be excluded: every text starts with it and removing it shortens nothing,
// so the loop would not end.
std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (!prefix.empty() && s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

// Accepts a full link, a name, or a name behind a messenger domain or "@". A full link is returned
// trimmed but otherwise as it stands; the rest is reduced to the name and put behind the short
// domain, so "@@name" and "name" give the same link.
std::optional<std::string> telegram_link(std::string_view site_text) {
  auto const text = shell::trim_unicode(site_text);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
  std::string const short_prefix = std::string(kMessengerShortDomain) + "/";
  std::string const long_prefix = std::string(kMessengerLongDomain) + "/";
  auto rest = strip_repeated(text, short_prefix);
  rest = strip_repeated(rest, long_prefix);
  rest = strip_repeated(rest, "@");
  // The prefixes are removed in one fixed order, so one in another place leaves its "/" or "@"
  // behind and is refused here, as is "name/5".
  for (char c : rest) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return "https://" + short_prefix + std::string(rest);
}

// Besides spaces, the check for the bytes e2 80 refuses all of U+2000 to U+203F, which includes
// dashes and curly quotes.
bool mail_address_may_open(std::string_view email) {
  if (email.find('@') == std::string_view::npos) return false;
  // unsigned char matters: as signed values the bytes of non-ASCII letters would be negative and
  // be refused as control characters.
  for (unsigned char c : email) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    // Quotes could end a quoted argument, and the other four have a meaning of their own in a
    // link, such as "?" starting the extra fields.
    if (c == '"' || c == '\'' || c == '?' || c == '&' || c == '#' || c == '%') return false;
  }
  // Unicode white space (no-break and wide spaces) is refused as well.
  return shell::trim_unicode(email).size() == email.size() &&
         email.find("\xc2\xa0") == std::string_view::npos && email.find("\xe3\x80\x80") == std::string_view::npos &&
         email.find("\xe2\x80") == std::string_view::npos && email.find("\xc2\x85") == std::string_view::npos;
}

}  // namespace qel::gui::screens
