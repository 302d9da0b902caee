/*
 * Turns control-plane errors, remaining plan time and speed limits into display text in three
 * languages. error_code_text reduces an error to a code and tries the special order limit, then
 * the kCodes table, then the HTTP status, and last a generic line that shows the code.
 * time_left_text and speed_text stand apart from that and only choose a unit and round. Nothing
 * here keeps state, so calls may come in any order.
 */
#include "qel-gui/account/texts.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace qel::gui {

namespace {

using Triple = std::array<std::string_view, 3>;

// Returns a reference into the table passed in, so that table must outlive its use; time_left_text
// keeps its tables static, and the others are at namespace scope.
const std::string_view& pick(const Triple& t, int language) { return t[language == 0 ? 0 : language == 1 ? 1 : 2]; }

struct CodeText {
  std::string_view code;
  Triple text;
};

constexpr Triple kGateway{"The payment service did not accept the order; try again later.",
                          "支付服务暂时无法下单,请稍后再试。", "付款服務暫時無法下單,請稍後再試。"};
constexpr Triple kDeviceLimit{"The account has reached its number of devices. Remove one to use this device.",
                              "账号的设备数已达上限,移除一台后本设备才能使用。",
                              "帳號的裝置數已達上限,移除一台後本裝置才能使用。"};
// Named because it serves both the "upgrade_required" row and the fallback for status 426.
constexpr Triple kUpgrade{"This version is no longer supported. Update to keep using the service.",
                          "当前版本已停用,请更新后继续使用。", "目前版本已停用,請更新後繼續使用。"};

// Searched from the top by exact code, so a code needs one row and the order is free. The size is
// written out: adding a row means raising it, or the array does not compile, while a size too
// large leaves blank rows at the end.
constexpr std::array<CodeText, 25> kCodes{{
    {"gateway", kGateway},
    {"gateway_error", kGateway},
    {"network",
     {"The service cannot be reached. Check the network and try again.", "无法连接到服务,请检查网络后重试。",
      "無法連線到服務,請檢查網路後再試。"}},
    {"no_plan",
     {"This account has no plan in use. Buy a plan or redeem a code first.", "当前账号没有可用套餐,请先购买或兑换。",
      "目前帳號沒有可用方案,請先購買或兌換。"}},
    {"no_price",
     {"This plan has no price yet; please contact support.", "该套餐暂未设置售价,请联系客服。",
      "該方案尚未設定售價,請聯絡客服。"}},
    {"internal", {"The service has a problem. Try again later.", "服务出现问题,请稍后再试。", "服務發生問題,請稍後再試。"}},
    {"not_found",
     {"It no longer exists. Refresh and try again.", "内容已不存在,请刷新后重试。", "內容已不存在,請重新整理後再試。"}},
    {"no_device", kDeviceLimit},
    {"unavailable",
     {"The service is busy right now. Try again in a moment.", "服务繁忙,请稍后再试。", "服務繁忙,請稍後再試。"}},
    {"online_limit",
     {"The plan's limit of devices connected at a time is reached.", "同时在线的设备数已达套餐上限。",
      "同時上線的裝置數已達方案上限。"}},
    {"device_limit", kDeviceLimit},
    {"invalid_code", {"The verification code is wrong or expired.", "验证码错误或已过期。", "驗證碼錯誤或已過期。"}},
    {"unauthorized", {"The sign-in has expired. Sign in again.", "登录已失效,请重新登录。", "登入已失效,請重新登入。"}},
    {"invalid_email", {"This is not an e-mail address.", "邮箱地址格式不正确。", "電子郵件地址格式不正確。"}},
    {"weak_password", {"A password has at least 8 characters.", "密码至少 8 位。", "密碼至少 8 個字元。"}},
    {"invalid_paytype",
     {"This payment method is not available right now; choose another.", "该支付方式暂不可用,请换一种。",
      "該付款方式暫不可用,請換一種。"}},
    {"already_claimed", {"Today's free time was already claimed.", "今日免费时长已领取。", "今日免費時長已領取。"}},
    {"node_not_in_plan",
     {"Your plan does not include this node. Choose another, or upgrade.",
      "当前套餐不包含这条线路,请换一条或升级套餐。", "目前方案不包含這條線路,請換一條或升級方案。"}},
    {"upgrade_required", kUpgrade},
    {"account_disabled",
     {"This account has been disabled. Contact support.", "该账号已被停用,请联系客服。", "此帳號已被停用,請聯絡客服。"}},
    {"node_unavailable",
     {"This node is not available right now. Choose another one.", "该节点暂不可用,请换一个节点。",
      "該節點暫時無法使用,請換一個節點。"}},
    {"too_many_requests",
     {"Too many attempts. Wait a minute and try again.", "操作过于频繁,请稍后再试。", "操作過於頻繁,請稍後再試。"}},
    {"device_has_account",
     {"This device belongs to an account. Sign in to it.", "此设备已属于一个账号,请登录该账号。",
      "此裝置已屬於一個帳號,請登入該帳號。"}},
    {"invalid_credentials", {"Wrong e-mail address or password.", "邮箱或密码错误。", "電子郵件或密碼錯誤。"}},
    {"platform_not_included",
     {"The plan does not include this kind of device.", "当前套餐不包含此类设备。", "目前方案不包含此類裝置。"}},
}};

// Carries a placeholder for the seconds, which is why this code is handled in error_code_text and
// has no row in kCodes.
constexpr Triple kOrdersIn{"Too many payment attempts. Try again in {} seconds.", "操作太频繁,请 {} 秒后再试",
                           "操作太頻繁,請 {} 秒後再試"};
constexpr Triple kOrdersLater{"Too many payment attempts. Try again in a moment.", "操作太频繁,请稍后再试",
                              "操作太頻繁,請稍後再試"};
constexpr Triple kGeneric{"The service could not do this (code {}). Try again later.",
                          "服务暂时无法完成此操作(代码 {}),请稍后再试。", "服務暫時無法完成此操作(代碼 {}),請稍後再試。"};

}  // namespace

// An error that is not a refusal has no code of its own and is shown as "network". The code is a
// view into e, used only during the call.
std::string error_code_text(int language, const records::ControlError& e) {
  const auto* refused = std::get_if<records::ControlError::Refused>(&e.value);
  const std::string_view code = refused ? std::string_view(refused->code) : std::string_view("network");
  if (code == "too_many_orders") {
    // A wait of 0 seconds is shown as 1, so the line never tells the user to try again in 0
    // seconds.
    if (refused && refused->retry_after)
      return fmt::format(fmt::runtime(pick(kOrdersIn, language)), std::max<std::uint64_t>(1, *refused->retry_after));
    return std::string(pick(kOrdersLater, language));
  }
  for (const auto& c : kCodes)
    if (c.code == code) return std::string(pick(c.text, language));
  // Comes after the table, so a known code keeps its more exact text even with status 426; only an
  // unknown code falls back to the update line.
  if (refused && refused->status == 426) return std::string(pick(kUpgrade, language));
  return fmt::format(fmt::runtime(pick(kGeneric, language)), code);
}

// Rounds down to one unit. 5,400 s reads "1 hour left", 172,799 s reads "47 hours left", and from
// 172,800 s on it counts days, beginning with "2 days left"; that is why there is no singular for
// days.
std::string time_left_text(int language, std::int64_t end, std::int64_t now) {
  static constexpr Triple kOver{"expired", "已到期", "已到期"};
  static constexpr Triple kMinute{"minute left", "分钟后到期", "分鐘後到期"};
  static constexpr Triple kMinutes{"minutes left", "分钟后到期", "分鐘後到期"};
  static constexpr Triple kHour{"hour left", "小时后到期", "小時後到期"};
  static constexpr Triple kHours{"hours left", "小时后到期", "小時後到期"};
  static constexpr Triple kDays{"days left", "天后到期", "天後到期"};
  // Saturating: a far-off end or a clock far behind is a long time, not a wrap.
  std::int64_t left = 0;
  // On overflow the builtin stores a wrapped value, which could turn a far-off end into "expired".
  // The comparison restores the sign: an end of INT64_MAX with now at -1 becomes INT64_MAX
  // seconds, not a negative number.
  if (__builtin_sub_overflow(end, now, &left)) left = end > now ? INT64_MAX : INT64_MIN;
  if (left <= 0) return std::string(pick(kOver, language));
  std::int64_t n = 0;
  const Triple* unit = nullptr;
  if (left < 3'600) {
    // Between 1 and 59 seconds the division gives 0; raising it to 1 shows "1 minute left" while
    // the plan still runs.
    n = std::max<std::int64_t>(1, left / 60);
    unit = n == 1 ? &kMinute : &kMinutes;
  } else if (left < 172'800) {
    n = left / 3'600;
    unit = n == 1 ? &kHour : &kHours;
  } else {
    n = left / 86'400;
    unit = &kDays;
  }
  return fmt::format("{} {}", n, pick(*unit, language));
}

// 0 stands for no limit. Below 1,000 the value is shown as it is, so 999 stays "999 kbps"; from
// there it is rounded to whole Mbps, 1,400 giving "1 Mbps" and 1,600 "2 Mbps". Halves go to the
// even number under the default rounding mode, so 2,500 gives "2 Mbps".
std::string speed_text(int language, std::int32_t kbps) {
  // Simplified and Traditional Chinese write this word the same way, so two texts cover three
  // languages.
  if (kbps == 0) return language == 0 ? "unlimited" : "不限速";
  if (kbps < 1'000) return fmt::format("{} kbps", kbps);
  return fmt::format("{} Mbps", static_cast<std::int64_t>(std::nearbyint(static_cast<double>(kbps) / 1000.0)));
}

}  // namespace qel::gui
