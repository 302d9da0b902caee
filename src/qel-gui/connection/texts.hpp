#pragma once
// The connection's words for the user in the three interface languages:
// the status line, why a connection failed or ended, and why the kill
// switch holds the network.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qel-records/message.hpp"
#include "qel-records/status.hpp"
#include "qel-core/error.hpp"

namespace qel::gui {

// 0 English, 1 Simplified Chinese, 2 Traditional Chinese; English whenever
// no font with Chinese glyphs was loaded.
struct TextLanguage {
  std::uint8_t index = 0;
  bool cjk_fonts = false;
  std::size_t column() const { return cjk_fonts && index <= 2 ? index : 0; }
};

// A text put into the interface language each time it is shown, so that
// it follows a change of language.
using Words = std::function<std::string(TextLanguage)>;

// What the status line reads of the App.
struct ConnectionView {
  bool has_connection = false;
  bool stop_requested = false;
  std::optional<std::string> hold_notice;
  std::optional<std::string> stray_hold;  // the network held with no run followed
  records::StatusSnapshot card;
  bool unusable = false;
};

std::string phase_text(const ConnectionView& view, TextLanguage lang);
std::string generic_failure_text(TextLanguage lang);
std::string connection_error_message(const Error& error, TextLanguage lang);
std::string hold_cause_text(const std::optional<records::HoldCause>& cause, TextLanguage lang);
// Why the kill switch holds when the service answers with no run, and the
// ways out.
std::string held_without_run_text(TextLanguage lang);

}  // namespace qel::gui
