/*
 * Draws the bodies of three prompts: payment state, failed order and renewal reminder. Each call
 * opens a prompt body, lays out its labels and buttons, closes the body and returns what was
 * pressed in that frame. No state is kept here, so the caller must act on the result and decide
 * whether to draw the window again. Two helpers without any drawing turn an order's status and
 * amount into a stage and a line of text.
 */
#include "qel-gui/screens/order_windows.hpp"

#include "qel-gui/account/texts.hpp"
#include "qel-gui/screens/plans_widgets.hpp"

namespace qel::gui::screens {

using kit::TextId;
namespace pk = plans_kit;

// The comparison is exact, and an unknown status falls through to waiting, so an unfamiliar word
// does not end the order on screen.
OrderStage order_stage(std::string_view status) {
  if (status == "paid" || status == "fulfilled") return OrderStage::paid;
  if (status == "closed" || status == "failed") return OrderStage::closed;
  return OrderStage::waiting;
}

// The amount is joined on as it came, without rounding. A product "Pro" with currency CNY and
// amount 12.00 gives "Pro  ¥12.00"; a blank name with USD and 5.00 gives "USD 5.00".
std::string order_amount_line(PayOrder const& order) {
  // The amount is in the order's own currency: "¥" only for yuan.
  bool const yuan = order.currency.empty() || order.currency == "CNY";
  std::string const sign = yuan ? "¥" : order.currency + " ";
  // Without a product name the line is the amount alone, with no blanks before it.
  if (order.product_name.find_first_not_of(" \t\r\n") == std::string::npos) return sign + order.amount;
  return order.product_name + "  " + sign + order.amount;
}

// paid is tested before closed for both title and hint, so an order flagged as both reads as paid.
PaymentStatusResult payment_status(kit::FontSet& fonts, kit::Language language, bool paid, bool closed,
                                   PayOrder const& order) {
  auto tr = [&](TextId id) { return kit::text(id, language); };
  float const W = 380;
  PaymentStatusResult out;
  pk::begin_prompt_body(W);
  TextId const title = paid ? TextId::payment_paid_title : closed ? TextId::payment_closed_title
                                                                   : TextId::payment_waiting_title;
  TextId const hint = paid ? TextId::payment_paid_hint : closed ? TextId::payment_closed_hint
                                                                : TextId::payment_waiting_hint;
  pk::label(fonts, tr(title), 18, pk::primary_text(), W, true);
  pk::gap(6);
  pk::label(fonts, order_amount_line(order), 14, pk::primary_text(), W);
  pk::gap(4);
  // Nothing opened for an order without a payment page: no word of one.
  if (paid || closed || order.pay_url) {
    pk::label(fonts, tr(hint), 14, pk::muted(), W);
    pk::gap(4);
  }
  pk::label(fonts, std::string(tr(TextId::payment_order_word)) + " " + order.order_no, 12, pk::muted(), W);
  pk::gap(10);
  // A finished order needs only one button. A waiting one offers to pay later, preceded by the
  // page button if there is a page to open.
  if (paid || closed) {
    out.close = pk::button(fonts, "payment-ok", tr(TextId::payment_ok), pk::ButtonLook::primary).clicked;
  } else {
    if (order.pay_url) {
      out.open_page = pk::button(fonts, "payment-open", tr(TextId::payment_open_page), pk::ButtonLook::primary).clicked;
      // Stays inside the branch: without the page button there is nothing for the later button to
      // sit beside.
      pk::next_in_row();
    }
    out.close = pk::button(fonts, "payment-later", tr(TextId::payment_pay_later)).clicked;
  }
  pk::end_prompt_body();
  return out;
}

// The title is the same for each failure; the reason comes from error_code_text, which takes the
// language as an int.
bool order_failed(kit::FontSet& fonts, kit::Language language, records::ControlError const& error) {
  float const W = 360;
  pk::begin_prompt_body(W);
  pk::label(fonts, kit::text(TextId::order_failed_title, language), 18, pk::primary_text(), W, true);
  pk::gap(6);
  pk::label(fonts, error_code_text(int(language), error), 14, pk::muted(), W);
  pk::gap(10);
  bool const ok = pk::button(fonts, "order-failed-ok", kit::text(TextId::order_failed_ok, language),
                             pk::ButtonLook::primary).clicked;
  pk::end_prompt_body();
  return ok;
}

ReminderResult renewal_reminder_window(kit::FontSet& fonts, std::string_view reminder, kit::Language language) {
  float const W = 360;
  ReminderResult out;
  pk::begin_prompt_body(W);
  pk::label(fonts, kit::text(TextId::reminder_title, language), 18, pk::primary_text(), W, true);
  pk::gap(6);
  pk::label(fonts, reminder, 14, pk::warning(), W);
  pk::gap(10);
  out.renew = pk::button(fonts, "reminder-renew", kit::text(TextId::reminder_renew_now, language),
                         pk::ButtonLook::primary).clicked;
  pk::next_in_row();
  // Stored before it is combined: with the call inside the || below, a click on renew would skip
  // drawing this button for that frame.
  bool const later = pk::button(fonts, "reminder-later", kit::text(TextId::purchase_later, language)).clicked;
  // Renewing also closes the reminder, so a caller can test closed alone to take the window down.
  out.closed = out.renew || later;
  pk::end_prompt_body();
  return out;
}

}  // namespace qel::gui::screens
