#pragma once
// The Plans page of the settings overlay: the current plan with its usage
// and the account's purchase actions, then the plans on offer as a grid of
// cards. It draws into the current window at the cursor, across the
// available width, and only reads the account and starts its tasks.

#include <imgui.h>

#include <cstddef>
#include <string>
#include <vector>

#include "qel-records/account.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/records/store.hpp"

namespace qel::gui::screens {

// The page body; changes no setting, so always false.
bool plans_page(app::App& app);

// What the page shows, read from the account for one frame.
struct PlansPageView {
  bool has_account = true;  // false: only the plans heading and "nothing on offer"
  records::Entitlement const* entitlement = nullptr;  // none: "No plan yet"
  std::size_t devices = 0, online = 0;
  std::optional<std::string> purchase_url;  // only with an account record
  enum class Slot { loading, loaded, failed } slot = Slot::loading;
  std::vector<Offer> const* offers = nullptr;           // loaded
  records::ControlError const* error = nullptr;         // failed
  bool has_pay_methods = false;
  bool signing_in = false;
  bool watching_plan = false;
};

// What the user asked for in this frame.
struct PlansPageActions {
  bool open_link = false;
  bool redeem = false;
  bool refresh_paid = false;
  bool retry = false;
  std::optional<Offer> chosen;
};

PlansPageActions draw_plans_page(kit::FontSet& fonts, kit::Language language, PlansPageView const& view);

// The view of the account, and the page's answer applied to it.
PlansPageView plans_page_view(account::AccountState const& account);
struct PromptHooks;
void apply_plans_page(account::AccountState& account, PlansPageActions const& actions, PromptHooks const& hooks);

// The offer grid: 3 columns from 820 points on, else 2; cards 150 high with
// 10 between them.
struct OfferGrid {
  int columns = 2;
  int rows = 0;
  float card_width = 0;
  float height = 0;  // what the grid allocates
};
OfferGrid offer_grid(float width, std::size_t offers);
// Top-left of card i relative to the grid's top-left.
ImVec2 offer_card_origin(OfferGrid const& grid, std::size_t i);

// Texts of one card.
std::string offer_price_text(Offer const& offer, kit::Language language);
std::vector<std::string> offer_detail_lines(Offer const& offer, kit::Language language);

}  // namespace qel::gui::screens
