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
  // account dialogs
  dlg_sign_in_heading,
  dlg_password,
  dlg_code_register,
  dlg_email_hint,
  dlg_sign_in_send_code,
  dlg_code_hint,
  dlg_code_sent_valid,
  dlg_new_password_optional,
  dlg_sign_in_register,
  dlg_forgot_password,
  dlg_guest_plan_moves,
  dlg_redeem_a_code,
  dlg_redeem_code_hint,
  dlg_redeem,
  dlg_account,
  dlg_delete_account,
  dlg_profile,
  dlg_nickname,
  dlg_email,
  dlg_phones_unsupported,
  dlg_nickname_saved,
  dlg_email_bound,
  dlg_password_saved,
  dlg_no_email_for_code,
  dlg_code_sent_to,
  dlg_delete_confirm,
  dlg_disconnect_first,
  dlg_guest,
  dlg_member,
  dlg_member_plan,
  dlg_account_details,
  dlg_plan,
  dlg_devices,
  dlg_online,
  dlg_offline,
  dlg_device_limit,
  dlg_sign_in_other_devices,
  dlg_edit_profile,
  dlg_sign_out,
  dlg_share_id,
  dlg_phone,
  dlg_not_bound,
  dlg_registered,
  dlg_copied,
  dlg_guest_no_plan,
  dlg_no_plan,
  dlg_claim_hint,
  dlg_redeem_or_buy,
  dlg_claim_free_time,
  dlg_buy_a_plan,
  dlg_renew,
  dlg_no_devices,
  dlg_this_device,
  dlg_remove,
  dlg_nickname_hint,
  dlg_save,
  dlg_bind_email_note,
  dlg_bound_change,
  dlg_send_code,
  dlg_send_again,
  dlg_mail_code_hint,
  dlg_bind,
  dlg_bind_email_first,
  dlg_current_password,
  dlg_new_password_hint,
  dlg_back,
  dlg_email_code,
  dlg_delete_warning,
  dlg_delete_loses_plan,
  dlg_delete_loses_devices,
  dlg_delete_starts_guest,
  dlg_delete_for_good,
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
