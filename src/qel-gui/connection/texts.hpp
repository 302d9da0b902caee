#pragma once
// The connection's words for the user in the three interface languages:
// the status line, why a connection failed or ended, and why the kill
// switch holds the network.

#include <array>
#include <cstdint>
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

// A text kept in the three interface languages at once, so that what the
// window says of a state it holds follows a language change.
struct Worded {
  std::array<std::string, 3> forms;
  const std::string& in(TextLanguage lang) const { return forms[lang.column()]; }
  bool operator==(const Worded&) const = default;
  // One builder's text in each language.
  template <class Build>
  static Worded of(Build&& build) {
    return {{build(TextLanguage{0, true}), build(TextLanguage{1, true}), build(TextLanguage{2, true})}};
  }
  // The same words in every language (a name, or a test's marker).
  static Worded same(std::string text) { return {{text, text, std::move(text)}}; }
};

// What the status line reads of the App.
struct ConnectionView {
  bool has_connection = false;
  bool stop_requested = false;
  std::optional<Worded> hold_notice;
  std::optional<Worded> stray_hold;  // the network held with no run followed
  records::StatusSnapshot card;
  bool unusable = false;
};

std::string phase_text(const ConnectionView& view, TextLanguage lang);
std::string generic_failure_text(TextLanguage lang);
std::string connection_error_message(const Error& error, TextLanguage lang);
Worded connection_error_words(const Error& error);
std::string hold_cause_text(const std::optional<records::HoldCause>& cause, TextLanguage lang);
Worded hold_cause_words(const std::optional<records::HoldCause>& cause);
// Why the kill switch holds when the service answers with no run, and the
// ways out.
std::string held_without_run_text(TextLanguage lang);
Worded held_without_run_words();

}  // namespace qel::gui
