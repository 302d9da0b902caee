/*
 * Fetches the site data, plans and payment methods, claims the daily entitlement, and creates and
 * checks orders through the control plane. Each task awaits one typed request and ends in
 * finish_task with one event, on failure as well as on success. The requests for payment methods
 * and new orders also carry the trimmed channel when there is one. order_state_task makes a single
 * delayed check, so continued polling means starting it again.
 */
#include "qel-platform/coro_warnings.hpp"

#include <nlohmann/json.hpp>

#include "qel-control/control_plane.hpp"
#include "qel-control/request.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/text.hpp"
#include "qel-gui/account/tasks.hpp"

namespace qel::gui {

namespace asio = boost::asio;
using control::HttpMethod;

namespace detail {
// The daily-claim reply: the entitlement after the claim.
struct DailyClaim {
  records::Entitlement entitlement;
  static Result<DailyClaim> deserialize(std::string_view body);
};
}  // namespace detail

namespace {

constexpr auto kOrderPollWait = std::chrono::seconds(5);

// A missing channel and one that trims to nothing both give none, so callers leave "ch" out of the
// request instead of sending it empty.
std::optional<std::string> trimmed_channel(const control::ControlPlane& control) {
  const auto& channel = control.channel();
  if (!channel) return std::nullopt;
  std::string t(trim_ascii(*channel));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace
}  // namespace qel::gui

namespace qel::records::json {
// A specialization must be declared in its template's namespace and before its first use, so
// qel::gui is closed above and reopened below, ahead of the read_text call in deserialize.
template <>
struct Record<gui::detail::DailyClaim> {
  static constexpr std::string_view name = "DailyClaim";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("entitlement", &gui::detail::DailyClaim::entitlement)};
};
}  // namespace qel::records::json

namespace qel::gui {
using detail::DailyClaim;
Result<DailyClaim> DailyClaim::deserialize(std::string_view body) {
  // An empty body is read as the JSON text null, so it goes through the same typed reader as any
  // other reply.
  return records::json::read_text<DailyClaim>(body.empty() ? std::string_view("null") : body);
}

// Takes the control plane by reference, so the caller must keep it alive until the awaitable
// finishes; site_task does so through its ctx.
asio::awaitable<AccountEvent> fetch_site(control::ControlPlane& control) {
  auto asking = control::control_request<Site>(control, HttpMethod::Get, "/site");
  auto site = co_await std::move(asking);
  // A failed call becomes an empty site; its error is not passed on.
  co_return event::SiteLoaded{site ? std::optional<Site>(std::move(*site)) : std::nullopt};
}

asio::awaitable<void> site_task(AccountTaskContext ctx) {
  auto fetching = fetch_site(*ctx.control);
  auto e = co_await std::move(fetching);
  finish_task(ctx, std::move(e));
}

asio::awaitable<void> plans_task(AccountTaskContext ctx) {
  auto asking = control::control_request<Plans>(*ctx.control, HttpMethod::Get, "/plans");
  auto plans = co_await std::move(asking);
  finish_task(ctx, event::PlansLoaded{plans ? Result<std::vector<Offer>>(std::move(plans->plans))
                                            : fail(std::move(plans.error()))});
}

asio::awaitable<void> claim_daily_task(AccountTaskContext ctx) {
  auto asking = control::control_request<DailyClaim>(*ctx.control, HttpMethod::Post, "/me/claim-daily");
  auto claim = co_await std::move(asking);
  finish_task(ctx, event::DailyClaimed{claim ? Result<records::Entitlement>(std::move(claim->entitlement))
                                             : fail(std::move(claim.error()))});
}

asio::awaitable<void> pay_methods_task(AccountTaskContext ctx) {
  std::string path = "/pay/methods";
  if (auto ch = trimmed_channel(*ctx.control)) path += "?ch=" + percent_encode_segment(*ch);
  auto asking = control::control_request<Reply>(*ctx.control, HttpMethod::Get, std::move(path));
  auto reply = co_await std::move(asking);
  // Moving the list out leaves reply itself holding a value, so the second argument still tells
  // whether the call succeeded.
  finish_task(ctx, event::PayMethodsLoaded{reply ? std::move(reply->methods) : std::vector<PayMethod>{}, bool(reply)});
}

asio::awaitable<void> create_order_task(AccountTaskContext ctx, std::string plan_id, std::string paytype) {
  nlohmann::json body{{"paytype", std::move(paytype)}, {"plan_id", std::move(plan_id)}};
  if (auto ch = trimmed_channel(*ctx.control)) body["ch"] = std::move(*ch);
  auto asking = control::control_request<PayOrder>(*ctx.control, HttpMethod::Post, "/pay/orders", body.dump());
  auto order = co_await std::move(asking);
  finish_task(ctx, event::OrderCreated{std::move(order)});
}

asio::awaitable<void> order_state_task(AccountTaskContext ctx, std::string order_no) {
  // The wait comes before the request, on the control plane's own clock. A caller that starts the
  // next check on each OrderState event therefore asks about every five seconds plus the time of
  // the request.
  auto waiting = core::sleep_for(*ctx.control->options().clock, kOrderPollWait);
  co_await std::move(waiting);
  auto asking = control::control_request<PayOrder>(*ctx.control, HttpMethod::Get,
                                                   "/pay/orders/" + percent_encode_segment(order_no));
  auto order = co_await std::move(asking);
  finish_task(ctx, event::OrderState{std::move(order)});
}

}  // namespace qel::gui
