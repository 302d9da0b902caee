// The account model's own lines: the renewal reminder, the dialog error
// and the side menu's labels.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "qel-control/request.hpp"
#include "qel-gui/account/state.hpp"
#include "qel-gui/account/texts.hpp"

namespace qel::gui::account {
namespace {

using Triple = std::array<std::string_view, 3>;

// 0 is English, 1 Simplified Chinese; any other number, negative ones included, gives Traditional,
// so the index stays in range.
std::string_view pick(const Triple& t, int language) { return t[language == 0 ? 0 : language == 1 ? 1 : 2]; }

constexpr Triple kPlanEnds{"Your plan ends soon ({}). Renew to stay connected.", "套餐即将到期({}),请及时续费",
                           "方案即將到期({}),請及時續約"};
constexpr Triple kTrafficLow{"Only {} of traffic left. Top up to keep full speed.", "流量仅剩 {},请及时续费",
                             "流量僅剩 {},請及時續約"};
constexpr Triple kBadCode{"This code does not exist or was already used.", "兑换码无效或已被使用。",
                          "兌換碼無效或已被使用。"};
constexpr Triple kNotSignedIn{"Not signed in", "未登录", "未登入"};
constexpr Triple kNoPlan{"No plan", "无套餐", "無方案"};
constexpr Triple kGuest{"Guest", "游客", "訪客"};

constexpr std::int64_t kReminderWindow = 259'200;  // 3 days

// The pattern is known only at run time, so fmt cannot check it while compiling; a malformed one
// would throw here.
std::string fill(std::string_view pattern, const std::string& value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// Steps of 1024, one decimal from KB up: 1536 gives "1.5 KB", and a negative amount gives "0 B".
// GB is the last unit, so 2048 GB stays "2048.0 GB".
std::string amount_text(std::int64_t left) {
  const std::int64_t l = std::max<std::int64_t>(left, 0);
  if (left < 1024) return fmt::format("{} B", l);
  static constexpr std::string_view units[] = {"KB", "MB", "GB"};
  double v = double(l) / 1024;
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(units)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, units[unit]);
}

}  // namespace

// The expiry line wins when both reminders apply. A plan with exactly 3 days left is not yet
// reminded, and one already past its end skips the expiry line but can still get the traffic line.
std::optional<std::string> renewal_reminder_text(const AccountState& account, int language) {
  if (!account.me || !account.me->entitlement) return std::nullopt;
  const auto& e = *account.me->entitlement;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(account.clock->wall_now().time_since_epoch());
  const std::int64_t now = std::max<std::int64_t>(0, since.count());
  if (e.expires_at && now < *e.expires_at && *e.expires_at - now < kReminderWindow)
    return fill(pick(kPlanEnds, language), time_left_text(language, *e.expires_at, now));
  // Low means strictly under a tenth of the total: of 1000 bytes, 99 left reminds and 100 does
  // not. A missing or zero total gives no line, nor does a plan already throttled.
  if (e.traffic_left && e.traffic_total && *e.traffic_total > 0 && !e.throttled &&
      0.1 * double(*e.traffic_total) > double(std::max<std::int64_t>(*e.traffic_left, 0)))
    return fill(pick(kTrafficLow, language), amount_text(*e.traffic_left));
  return std::nullopt;
}

std::optional<std::string> account_error_text(const AccountState& account, int language, bool redeem_wording) {
  if (!account.dialog_error) return std::nullopt;
  const auto& e = *account.dialog_error;
  // The shared table words "invalid_code" as a wrong verification code, which would mislead
  // someone redeeming a plan code, so the redeem panel gets its own line before the table is
  // asked.
  if (redeem_wording && std::holds_alternative<records::ControlError::Refused>(e.value) &&
      control::control_error_code(e) == "invalid_code")
    return std::string(pick(kBadCode, language));
  return error_code_text(language, e);
}

// The two labels fall back separately: an account without an e-mail address shows as a guest but
// keeps its plan name, and one without an entitlement keeps its address.
std::pair<std::string, std::string> member_label(const AccountState& account, int language) {
  if (!account.me) return {std::string(pick(kNotSignedIn, language)), std::string(pick(kNoPlan, language))};
  const auto& me = *account.me;
  std::string who = me.user.email ? *me.user.email : std::string(pick(kGuest, language));
  std::string plan = me.entitlement ? me.entitlement->plan : std::string(pick(kNoPlan, language));
  return {std::move(who), std::move(plan)};
}

}  // namespace qel::gui::account
