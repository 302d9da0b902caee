#pragma once
// The one table of interface texts: every text by its id in English,
// Simplified Chinese and Traditional Chinese. The font atlas is built from
// it, and a layout check walks it.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::gui::kit {

// Interface language index: 0 English, 1 Simplified Chinese, 2 Traditional Chinese.
enum class Language : std::uint8_t { en = 0, zh_hans = 1, zh_hant = 2 };

enum class TextId : std::uint16_t {
  close,
  maximize,
  minimize,
  show_node_list,
  hide_node_list,
  service_not_running,
  service_other_version,
  service_stopped,
  service_busy,
  service_bad_request,
  service_wrong_user,
  repair,
  sign_in_expired,
  sign_in,
  dismiss,
  close_question,
  disconnect_and_quit,
  cancel,
  log_title,
  copy,
  no_server_yet,
  paste_link_hint,
  signed_out,
  sign_in_to_continue,
  no_node_available,
  no_node_for_account,
  offline,
  sign_in_failed,
  signing_in,
  one_moment,
  too_many_devices,
  remove_a_device,
  // plans page, purchase, order, reminder and update windows, plan usage
  plans_current_plan,
  plans_no_plan_yet,
  plans_pick_or_redeem,
  plans_svip,
  plans_buy_renew,
  plans_redeem_code,
  plans_paid_refresh,
  plans_paid_refresh_hint,
  plans_heading,
  plans_loading,
  plans_retry,
  plans_nothing_on_offer,
  plans_price_on_page,
  plans_days,
  plans_down,
  plans_devices_word,
  plans_online_word,
  plans_buy_arrow,
  plans_redeem_arrow,
  purchase_title,
  purchase_placing,
  purchase_later,
  payment_waiting_title,
  payment_closed_title,
  payment_paid_title,
  payment_waiting_hint,
  payment_closed_hint,
  payment_paid_hint,
  payment_order_word,
  payment_ok,
  payment_open_page,
  payment_pay_later,
  order_failed_title,
  order_failed_ok,
  reminder_title,
  reminder_renew_now,
  update_required_title,
  update_required_text,
  update_check,
  update_support,
  update_quit,
  update_new_version,
  update_is_required,
  update_is_optional,
  update_downloading,
  update_now,
  update_disconnect_first,
  usage_expires,
  usage_traffic,
  usage_traffic_left,
  usage_throttled,
  usage_devices,
  usage_online,
  count_  // not a text
};

struct TextEntry {
  TextId id;
  // The largest box the text has to fit in the window, in points at its size:
  // 0 means one line of any width (it is cut to fit).
  float box_width;
  float size;
  std::string_view en, zh_hans, zh_hant;
};

std::span<TextEntry const> text_table();

// The text in the interface language; English while no Chinese font is loaded.
std::string_view text(TextId id, Language language, bool cjk_loaded = true);

}  // namespace qel::gui::kit
