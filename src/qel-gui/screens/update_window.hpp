#pragma once
// The update windows: the offer of a newer release (optional or required)
// and the notice that this version is no longer served while no release is
// at hand. Which one is open is derived every frame from the account's
// fields; the bodies report what was pressed.

#include <optional>
#include <string>

#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/records/store.hpp"

namespace qel::gui::screens {

// Forced, a minimum version above this program's, or the control plane
// refused this version.
bool update_offer_required(Release const& release, bool update_required);

enum class UpdateWindowKind { none, offer, required_notice };
struct UpdateWindowChoice {
  UpdateWindowKind kind = UpdateWindowKind::none;
  bool required = false;  // of the offer
};
// A release on offer wins; an optional one the user put off is not shown,
// and then no notice either.
UpdateWindowChoice update_window_choice(std::optional<Release> const& offer, bool update_required,
                                        std::optional<std::string> const& dismissed_version);

struct UpdateRequiredResult {
  bool check = false;    // "Check for updates"
  bool support = false;  // "Support"
  bool quit = false;
};
// recent_check: the last release check started less than 5 s ago (a
// spinner stands in for the check button).
UpdateRequiredResult update_required_dialog(kit::FontSet& fonts, kit::Language language, bool recent_check,
                                            bool has_support);

struct UpdateOfferResult {
  bool update = false;  // "Update now"
  bool later = false;   // optional offers: put this version off
  bool quit = false;    // required offers
};
struct UpdateOfferState {
  bool required = false;
  bool downloading = false;
  std::optional<std::string> error;  // the last download's failure
  bool connection_running = false;   // "Update now" waits for a disconnect
};
UpdateOfferResult update_offer(kit::FontSet& fonts, kit::Language language, Release const& release,
                               UpdateOfferState const& state);

// Notes worth showing: present and not only white space.
bool has_notes(Release const& release);

}  // namespace qel::gui::screens
