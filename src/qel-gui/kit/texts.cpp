#include "qel-gui/kit/texts.hpp"

#include <array>

namespace qel::gui::kit {
namespace {

using enum TextId;

// Keep in the order of TextId.
constexpr std::array<TextEntry, std::size_t(TextId::count_)> table{{
    {close, 0, 14, "Close", "关闭", "關閉"},
    {maximize, 0, 14, "Maximize", "最大化", "最大化"},
    {minimize, 0, 14, "Minimize", "最小化", "最小化"},
    {show_node_list, 0, 14, "Show the node list", "显示节点列表", "顯示節點列表"},
    {hide_node_list, 0, 14, "Hide the node list", "隐藏节点列表", "隱藏節點列表"},
    {service_not_running, 0, 13,
     "The background service of Lumivex is not installed or not running; connecting needs it.",
     "Lumivex 后台服务未安装或未运行;连接需要它。", "Lumivex 背景服務未安裝或未執行;連線需要它。"},
    {service_other_version, 0, 13, "The background service of Lumivex is out of date and has to be installed again.",
     "Lumivex 后台服务版本过旧,需要重新安装。", "Lumivex 背景服務版本過舊,需要重新安裝。"},
    {service_stopped, 0, 13, "The background service stopped unexpectedly; it restarts by itself. Connect again.",
     "后台服务意外停止,会自动重启。请重新连接。", "背景服務意外停止,會自動重新啟動。請重新連線。"},
    {service_busy, 0, 13, "The previous connection is still ending. Try again in a moment.",
     "上一个连接仍在结束中,请稍后再试。", "上一個連線仍在結束中,請稍後再試。"},
    {service_bad_request, 0, 13, "The connection failed. Try again, or choose another node; details are in the log.",
     "连接失败。请重试或选择其他节点;详情见日志。", "連線失敗。請重試或選擇其他節點;詳情見記錄。"},
    {service_wrong_user, 0, 13, "The background service only works for the user logged in at this computer's screen.",
     "后台服务只为在这台电脑屏幕前登录的用户工作。", "背景服務只為在這台電腦螢幕前登入的使用者運作。"},
    {repair, 0, 13, "Repair", "修复", "修復"},
    {sign_in_expired, 0, 13, "Your sign-in has expired. Sign in again to keep using your plan.",
     "登录已过期。请重新登录以继续使用套餐。", "登入已過期。請重新登入以繼續使用方案。"},
    {sign_in, 0, 13, "Sign in", "登录", "登入"},
    {dismiss, 0, 14, "Dismiss", "不再显示", "不再顯示"},
    {close_question, 420, 14, "Closing the window disconnects the tunnel. Quit?", "关闭窗口会断开连接,确定退出吗?",
     "關閉視窗會中斷連線,確定要結束嗎?"},
    {disconnect_and_quit, 200, 14, "Disconnect and quit", "断开并退出", "中斷並結束"},
    {cancel, 200, 14, "Cancel", "取消", "取消"},
    {log_title, 0, 14, "Log", "日志", "記錄"},
    {copy, 120, 14, "Copy", "复制", "複製"},
    {no_server_yet, 500, 26, "No server yet", "还没有服务器", "還沒有伺服器"},
    {paste_link_hint, 500, 14, "Paste the link from the server on the left", "在左侧粘贴服务器的链接",
     "在左側貼上伺服器的連結"},
    {signed_out, 500, 26, "Signed out", "已退出登录", "已登出"},
    {sign_in_to_continue, 500, 14, "Sign in at the top right to continue", "请在右上角登录以继续",
     "請在右上角登入以繼續"},
    {no_node_available, 500, 26, "No node available", "没有可用节点", "沒有可用節點"},
    {no_node_for_account, 500, 14, "No node is up for this account right now", "此账户目前没有在线的节点",
     "此帳戶目前沒有上線的節點"},
    {offline, 500, 26, "Offline", "离线", "離線"},
    {sign_in_failed, 500, 26, "Sign-in failed", "登录失败", "登入失敗"},
    {signing_in, 500, 26, "Signing in…", "正在登录…", "正在登入…"},
    {one_moment, 500, 14, "One moment", "请稍候", "請稍候"},
    {too_many_devices, 500, 26, "Too many devices", "设备过多", "裝置過多"},
    {remove_a_device, 500, 14, "Open the account at the top right and remove a device", "在右上角打开账户并移除一台设备",
     "在右上角開啟帳戶並移除一台裝置"},
    // account dialogs
    {dlg_sign_in_heading, 0, 18, "Sign in or register", "登录或注册", "登入或註冊"},
    {dlg_password, 0, 14, "Password", "密码", "密碼"},
    {dlg_code_register, 0, 14, "Verification code / register", "验证码 / 注册", "驗證碼 / 註冊"},
    {dlg_email_hint, 0, 14, "E-mail address", "邮箱地址", "電子郵件地址"},
    {dlg_sign_in_send_code, 0, 14, "Send code", "发送验证码", "傳送驗證碼"},
    {dlg_code_hint, 0, 14, "Code", "验证码", "驗證碼"},
    {dlg_code_sent_valid, 0, 12, "The code was sent; it is valid for 10 minutes.", "验证码已发送,10 分钟内有效。", "驗證碼已傳送,10 分鐘內有效。"},
    {dlg_new_password_optional, 0, 14, "New password (optional, 8 characters or more)", "设置新密码(可选,至少 8 位)", "設定新密碼(選填,至少 8 個字元)"},
    {dlg_sign_in_register, 0, 14, "Sign in / register", "登录 / 注册", "登入 / 註冊"},
    {dlg_forgot_password, 0, 12, "Forgot the password? Sign in with a verification code and set a new one.", "忘记密码?用验证码登录并设置新密码。", "忘記密碼?用驗證碼登入並設定新密碼。"},
    {dlg_guest_plan_moves, 0, 12, "The plan of this guest moves to the account.", "当前游客的套餐会并入该账号。", "目前訪客的方案會併入該帳號。"},
    {dlg_redeem_a_code, 0, 18, "Redeem a code", "兑换码", "兌換碼"},
    {dlg_redeem_code_hint, 0, 14, "Code", "输入兑换码", "輸入兌換碼"},
    {dlg_redeem, 0, 14, "Redeem", "兑换", "兌換"},
    {dlg_account, 0, 18, "Account", "账号", "帳號"},
    {dlg_delete_account, 0, 18, "Delete account", "注销账号", "註銷帳號"},
    {dlg_profile, 0, 18, "Profile", "个人资料", "個人資料"},
    {dlg_nickname, 0, 12, "Nickname", "昵称", "暱稱"},
    {dlg_email, 0, 12, "E-mail", "邮箱", "電子郵件"},
    {dlg_phones_unsupported, 0, 12, "Phone numbers are not supported yet.", "手机号暂不支持。", "手機號碼暫不支援。"},
    {dlg_nickname_saved, 0, 14, "Nickname saved", "昵称已保存", "暱稱已儲存"},
    {dlg_email_bound, 0, 14, "E-mail bound", "邮箱已绑定", "電子郵件已綁定"},
    {dlg_password_saved, 0, 14, "Password saved", "密码已保存", "密碼已儲存"},
    {dlg_no_email_for_code, 0, 12, "This account has no e-mail to send a code to; contact support.", "该账号没有可接收验证码的邮箱,请联系客服。", "此帳號沒有可接收驗證碼的電子郵件,請聯絡客服。"},
    {dlg_code_sent_to, 0, 12, "A code was sent to {}.", "验证码已发送到 {}。", "驗證碼已傳送到 {}。"},
    {dlg_delete_confirm, 356, 14, "I understand the account cannot be restored", "我已了解,账号注销后无法恢复", "我已了解,帳號註銷後無法復原"},
    {dlg_disconnect_first, 0, 12, "Disconnect first", "请先断开连接", "請先中斷連線"},
    {dlg_guest, 0, 17, "Guest", "游客", "訪客"},
    {dlg_member, 0, 17, "Member", "会员", "會員"},
    {dlg_member_plan, 0, 12, "Member", "正式会员", "正式會員"},
    {dlg_account_details, 0, 12, "Account details", "账号信息", "帳號資訊"},
    {dlg_plan, 0, 12, "Plan", "套餐", "方案"},
    {dlg_devices, 0, 12, "Devices", "设备", "裝置"},
    {dlg_online, 0, 11.5, "online", "在线", "在線"},
    {dlg_offline, 0, 11.5, "offline", "离线", "離線"},
    {dlg_device_limit, 0, 14, "The account has reached its number of devices. Remove one, and this device joins.", "账号的设备数已达上限。移除一台设备后,本设备会自动加入。", "帳號的裝置數已達上限。移除一台裝置後,本裝置會自動加入。"},
    {dlg_sign_in_other_devices, 0, 12, "Sign in to use the plan on other devices", "登录后可在其他设备上使用套餐", "登入後可在其他裝置上使用方案"},
    {dlg_edit_profile, 0, 14, "Edit profile", "编辑资料", "編輯資料"},
    {dlg_sign_out, 0, 14, "Sign out", "退出登录", "登出"},
    {dlg_share_id, 0, 12, "Share this ID with support to locate your account", "向客服出示此 ID,即可找到你的账号", "向客服出示此 ID,即可找到你的帳號"},
    {dlg_phone, 0, 13, "Phone", "手机", "手機"},
    {dlg_not_bound, 0, 13, "Not bound", "未绑定", "未綁定"},
    {dlg_registered, 0, 13, "Registered", "注册时间", "註冊時間"},
    {dlg_copied, 0, 13, "Copied", "已复制", "已複製"},
    {dlg_guest_no_plan, 356, 16, "Guest · no plan", "游客 · 无套餐", "訪客 · 無方案"},
    {dlg_no_plan, 356, 16, "No plan", "暂无套餐", "尚無方案"},
    {dlg_claim_hint, 0, 12, "Claim {} free minutes today, redeem a code, or buy a plan.", "今日可领 {} 分钟免费时长,也可兑换或购买套餐。", "今日可領 {} 分鐘免費時長,也可兌換或購買方案。"},
    {dlg_redeem_or_buy, 0, 12, "Redeem a code or buy a plan to start.", "兑换或购买套餐即可开始使用。", "兌換或購買方案即可開始使用。"},
    {dlg_claim_free_time, 0, 14, "Claim free time", "领取免费时长", "領取免費時長"},
    {dlg_buy_a_plan, 0, 14, "Buy a plan", "购买套餐", "購買方案"},
    {dlg_renew, 0, 14, "Renew", "续费", "續約"},
    {dlg_no_devices, 0, 12, "No devices yet", "暂无设备", "尚無裝置"},
    {dlg_this_device, 0, 11, "This device", "本设备", "本裝置"},
    {dlg_remove, 0, 13, "Remove", "移除", "移除"},
    {dlg_nickname_hint, 0, 14, "How to call you", "怎么称呼你", "怎麼稱呼你"},
    {dlg_save, 0, 14, "Save", "保存", "儲存"},
    {dlg_bind_email_note, 0, 12, "Bind an e-mail to sign in on other devices and to keep the account", "绑定邮箱后可在其他设备登录,账号和套餐不会随设备丢失", "綁定電子郵件後可在其他裝置登入,帳號和方案不會隨裝置遺失"},
    {dlg_bound_change, 0, 12, "Bound; enter a new address below to change it", "已绑定;要更换,在下面填写新地址", "已綁定;要更換,在下面填寫新位址"},
    {dlg_send_code, 0, 14, "Send code", "发送验证码", "發送驗證碼"},
    {dlg_send_again, 0, 14, "Send again", "重新发送", "重新發送"},
    {dlg_mail_code_hint, 0, 14, "Code from the mail", "邮件里的验证码", "郵件裡的驗證碼"},
    {dlg_bind, 0, 14, "Bind", "绑定", "綁定"},
    {dlg_bind_email_first, 0, 12, "Bind an e-mail first", "请先绑定邮箱", "請先綁定電子郵件"},
    {dlg_current_password, 0, 14, "Current password", "当前密码", "目前密碼"},
    {dlg_new_password_hint, 0, 14, "New password (10+ characters)", "新密码(至少 10 位)", "新密碼(至少 10 位)"},
    {dlg_back, 0, 14, "Back", "返回", "返回"},
    {dlg_email_code, 0, 14, "E-mail code", "邮箱验证码", "電子郵件驗證碼"},
    {dlg_delete_warning, 0, 14, "Deleting the account cannot be undone:", "注销后无法恢复:", "註銷後無法復原:"},
    {dlg_delete_loses_plan, 0, 13, "• its plan, remaining time and traffic are gone, without refund", "• 套餐、剩余时长和流量全部作废,不予退款", "• 方案、剩餘時長與流量全部作廢,不予退款"},
    {dlg_delete_loses_devices, 0, 13, "• its devices, orders and profile are deleted", "• 账号下的设备、订单和个人资料将被删除", "• 帳號下的裝置、訂單與個人資料將被刪除"},
    {dlg_delete_starts_guest, 0, 13, "• this device starts over as a guest", "• 本设备将以游客身份重新开始", "• 本裝置將以訪客身分重新開始"},
    {dlg_delete_for_good, 0, 14, "Delete for good", "永久注销", "永久註銷"},
}};

}  // namespace

std::span<TextEntry const> text_table() { return table; }

std::string_view text(TextId id, Language language, bool cjk_loaded) {
  auto const& e = table[std::size_t(id)];
  if (!cjk_loaded) return e.en;
  switch (language) {
    case Language::zh_hans: return e.zh_hans;
    case Language::zh_hant: return e.zh_hant;
    case Language::en: break;
  }
  return e.en;
}

}  // namespace qel::gui::kit
