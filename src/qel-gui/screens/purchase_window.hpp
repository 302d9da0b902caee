#pragma once
// The purchase window: how to pay for one chosen plan. One row per payment
// channel; a click on a row reports its paytype, "Later" reports closed.
// While an order is being placed the rows do not react.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/records/store.hpp"

namespace qel::gui::screens {

// The first price as "USD 19.90"; empty without prices.
std::string purchase_price_text(Offer const& plan);

// The channel's badge, matched exactly on the paytype.
enum class PayBadge { alipay, wechat, other };
PayBadge pay_badge(std::string_view paytype);
// The sign on a plain channel's badge for the plan's currency: "¥" only
// for yuan (or no currency given).
std::string_view pay_badge_sign(std::string_view currency);

struct PurchaseChoice {
  std::optional<std::string> paytype;
  bool closed = false;
};
PurchaseChoice purchase_window(kit::FontSet& fonts, kit::Language language, Offer const& plan,
                               std::vector<PayMethod> const& methods, bool placing_order);

}  // namespace qel::gui::screens
