#pragma once
// The windows that follow a purchase and a plan that runs out: the payment
// state of the order just placed, the notice that an order could not be
// placed, and the renewal reminder. Each draws its body inside a prompt and
// reports what was pressed; the shell changes the App.

#include <string>
#include <string_view>

#include "qel-records/wire_error.hpp"
#include "qel-gui/kit/fonts.hpp"
#include "qel-gui/kit/texts.hpp"
#include "qel-gui/records/store.hpp"

namespace qel::gui::screens {

// "paid" and "fulfilled" are paid, "closed" and "failed" closed, anything
// else (also "Paid") is still waiting.
enum class OrderStage { waiting, paid, closed };
OrderStage order_stage(std::string_view status);

// The product and its amount as the order carries it: the yen sign for a
// yuan order (or one without a currency), else the currency code.
std::string order_amount_line(PayOrder const& order);

struct PaymentStatusResult {
  bool close = false;      // OK or Pay later
  bool open_page = false;  // Open payment page: the window stays
};
PaymentStatusResult payment_status(kit::FontSet& fonts, kit::Language language, bool paid, bool closed,
                                   PayOrder const& order);

// True when OK was pressed.
bool order_failed(kit::FontSet& fonts, kit::Language language, records::ControlError const& error);

struct ReminderResult {
  bool renew = false;
  bool closed = false;  // either button
};
ReminderResult renewal_reminder_window(kit::FontSet& fonts, std::string_view reminder, kit::Language language);

}  // namespace qel::gui::screens
