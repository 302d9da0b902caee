// The home card's words: its input from the headline, the joined names of
// other VPN programs, the retry count and the plan line.

#include <fmt/format.h>

#include "qel-control/request.hpp"
#include "qel-gui/account/regions.hpp"
#include "qel-gui/account/texts.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/screens/details.hpp"
#include "qel-gui/screens/home.hpp"

namespace qel::gui::screens {

HomeCardInput home_card_input(app::Headline const& head, app::ConnectionLook look) {
  return {head.title, head.subtitle, head.flag_code, head.has_target, look != app::ConnectionLook::none};
}

std::string join_names(std::vector<std::string> const& names, kit::Language language) {
  std::string out;
  for (auto const& n : names) {
    if (!out.empty()) out += language == kit::Language::en ? ", " : "、";
    out += n;
  }
  return out;
}

std::uint64_t retry_count(std::chrono::steady_clock::duration left) {
  if (left.count() <= 0) return 1;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(left).count()) + 1;
}

std::optional<StatusLine> account_status_line(account::AccountState const& a, kit::Language lang) {
  if (!a.last_error || (a.me && !a.stale) || a.device_has_account) return std::nullopt;
  StatusLine out;
  auto add = [&](std::string_view part) {
    if (!out.text.empty()) out.text += "  ·  ";
    out.text += part;
  };
  if (a.me) add(kit::text(kit::TextId::home_offline_data, lang));
  if (control::control_error_code(*a.last_error) == "network")
    add(kit::text(kit::TextId::home_cannot_reach_service, lang));
  else
    add(error_code_text(int(lang), *a.last_error));
  // A plan watch's loads leave retry_at set: while one runs the spinner
  // says so, and a count to the next try would say the opposite.
  if (a.retry_at && !a.signing_in) {
    add(fmt::format(fmt::runtime(kit::text(kit::TextId::home_retrying_in, lang)), retry_count(*a.retry_at - a.clock->now())));
    out.counting = true;
  }
  return out;
}

std::string plan_line(kit::Language language, std::string const& plan, std::optional<std::int64_t> expires_at,
                      std::optional<std::int64_t> traffic_left, std::int64_t now_unix) {
  std::string line = plan;
  auto add = [&](std::string const& part) {
    if (!line.empty()) line += "   ·   ";
    line += part;
  };
  if (expires_at) add(time_left_text(int(language), *expires_at, now_unix));
  if (traffic_left) {
    auto const left = std::uint64_t(std::max<std::int64_t>(*traffic_left, 0));
    add(fmt::format("{} {}", kit::text(kit::TextId::home_traffic_left, language), byte_amount(left)));
  }
  return line;
}

}  // namespace qel::gui::screens
