/*
 * Runs one control-plane exchange, from building the URL to handing back the answer body.
 * control_request_text starts request_on_strand on a strand of its own, and control_request_any
 * builds on that and checks that the body is JSON. The loop inside sends the request under a time
 * limit and goes on to the next address only after a connect failure; any other outcome ends the
 * call. The session token and the address in use live in the ControlPlane, so what one call stores
 * there the next call starts from. Failures raised here go through control_error.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-control/request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qel-control/addresses.hpp"
#include "qel-records/json/record.hpp"
#include "qel-records/json/value.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/decimal.hpp"
#include "qel-core/http_status.hpp"
#include "qel-core/text.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::control {

namespace asio = boost::asio;

namespace {


// Passes tab and 0x20 to 0x7e only, so a CR or LF in a value cannot end a header line early. Empty
// text passes too; header_token checks for that itself.
bool visible_or_tab(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

Error network(std::string text) {
  return control_error(records::ControlError{records::ControlError::Network{std::move(text)}});
}

// Connect and send failures read the same to the caller; the stage itself decides only whether the
// next address is tried.
std::string_view stage_text(HttpStage stage) {
  switch (stage) {
    case HttpStage::Build: return "builder error";
    case HttpStage::Connect:
    case HttpStage::Send: return "error sending request";
    case HttpStage::Body: return "error decoding response body";
  }
  return "error sending request";
}

std::string status_text(std::uint16_t status, StatusText form) {
  if (form == StatusText::NumberAndReason) return fmt::format("HTTP {} {}", status, core::reason_phrase(status));
  return fmt::format("HTTP {}", status);
}

// The query is cut from the path, so its values stay out of the log. The code reads "network" when
// the refusal's body was not an ErrorBody.
void log_refused(std::string_view path, std::uint16_t status, const records::ControlError& e) {
  observe::log_info(observe::kAccountTarget,
                    {observe::Field{"path", std::string(control_detail::logged_path(path))},
                     observe::field("status", status), observe::Field{"code", control_error_code(e)},
                     observe::Field{"error", control_error_text(e)}},
                    "the control plane refused");
}

asio::awaitable<Result<std::string>> request_on_strand(ControlPlane& control, HttpMethod method, std::string path,
                                                       std::optional<std::string> body) {
  const auto& addresses = control.addresses();
  const std::size_t n = addresses.size();
  // The modulo keeps a stored index in range. The list must hold at least one address, as n = 0
  // would divide by zero.
  const std::size_t start = control.address_in_use() % n;
  core::Clock& clock = *control.options().clock;

  for (std::size_t attempt = 0;; ++attempt) {
    // Wraps round the list: with n = 3 and start = 2 the order is 2, 0, 1. The loop has no bound
    // of its own; the connect branch below continues only while attempt + 1 < n, so an address is
    // tried at most once per call.
    const std::size_t index = (start + attempt) % n;
    auto client = control.renew_client();
    HttpRequest request;
    request.method = method;
    request.url = addresses[index] + "/v1" + path;
    // The token goes only where it cannot be read on the way or elsewhere.
    if (!request_url_allowed(request.url)) co_return std::unexpected(network("builder error"));
    // Read again for each attempt, so a token stored meanwhile by another call is the one sent.
    if (const auto token = control.session()) {
      if (!visible_or_tab(*token)) co_return std::unexpected(network("builder error"));
      request.headers.push_back("authorization: Bearer " + *token);
      request.headers.emplace_back("x-session-rotation: 1");
    }
    if (body) {
      request.headers.emplace_back("content-type: application/json");
      // Copied rather than moved, because a later attempt has to send the same body again.
      request.body = body;
    }

    // The limit covers one attempt, not the whole walk through the addresses.
    auto sending = core::with_timeout(clock, control.options().time_limit, client->send(std::move(request)));
    auto outcome = co_await std::move(sending);
    // No outcome means the time ran out. The call ends here without trying another address, since
    // the request may already have been received.
    if (!outcome) co_return std::unexpected(network("error sending request"));
    auto& got = *outcome;
    // After a failed connect no request was delivered, so sending it to the next address cannot
    // run it twice. The last address falls through and its failure is reported.
    if (!got && got.error().stage == HttpStage::Connect && attempt + 1 < n) {
      observe::log_warn(observe::kAccountTarget, {observe::Field{"control", addresses[index]}, observe::Field{"error", got.error().detail}},
                        "control plane address unreachable; trying the next");
      continue;
    }
    // A body failure still counts as answered: the address was reached, so it is worth starting
    // from next time. A failed send does not move the address in use.
    const bool answered = got || got.error().stage == HttpStage::Body;
    if (answered && index != start) {
      observe::log_info(observe::kAccountTarget, {observe::Field{"control", addresses[index]}},
                        "the first control plane address is unreachable; using another");
      control.set_address_in_use(index);
    }
    if (!got) {
      std::string text(stage_text(got.error().stage));
      // This detail is recognised by its opening words, so they must stay in step with the text
      // the client produces.
      if (got.error().stage == HttpStage::Body && got.error().detail.starts_with("the answer is larger"))
        text += ": " + got.error().detail;
      co_return std::unexpected(network(std::move(text)));
    }

    const HttpAnswer& answer = *got;
    // A fallback, used only when the refusal's body gives no retry_after.
    std::optional<std::uint64_t> header_delay;
    if (const auto* v = answer.header("retry-after")) header_delay = control_detail::retry_after_seconds(*v);
    // Rotated before the status is looked at, refusals included.
    if (const auto* v = answer.header("x-session-token"))
      if (auto token = control_detail::header_token(*v)) control.store_session(std::move(*token));

    if (answer.status < 200 || answer.status > 299) {
      auto body_read = records::ErrorBody::deserialize(answer.body);
      // A readable body becomes Refused with the service's own code and message. Anything else,
      // such as an HTML page from a proxy, becomes Network with just the status text, although an
      // answer did arrive.
      records::ControlError e = body_read ? records::ControlError{records::ControlError::Refused{
                                                answer.status, body_read->error, body_read->message,
                                                body_read->retry_after ? body_read->retry_after : header_delay}}
                                          : records::ControlError{records::ControlError::Network{
                                                status_text(answer.status, control.options().status_text)}};
      log_refused(path, answer.status, e);
      co_return std::unexpected(control_error(std::move(e)));
    }
    co_return answer.body;
  }
}

}  // namespace

std::string control_error_text(const records::ControlError& e) {
  if (const auto* r = std::get_if<records::ControlError::Refused>(&e.value)) return r->message;
  // A value that is not Refused has to hold Network, as std::get throws otherwise.
  return "the service cannot be reached: " + std::get<records::ControlError::Network>(e.value).text;
}

std::string control_error_code(const records::ControlError& e) {
  if (const auto* r = std::get_if<records::ControlError::Refused>(&e.value)) return r->code;
  return "network";
}

Error control_error(records::ControlError e) {
  // Built before e is moved into the Error; the other way round it would read a moved-from value.
  std::string text = control_error_text(e);
  return Error::typed(std::move(e), std::move(text));
}

asio::awaitable<Result<std::string>> control_request_text(ControlPlane& control, HttpMethod method, std::string path,
                                                          std::optional<std::string> body) {
  // The time-out races the exchange; both run on one strand.
  auto ex = co_await asio::this_coro::executor;
  // Each call gets a new strand, so separate calls do not queue behind each other. The control
  // plane is passed by reference and must outlive the awaited exchange.
  auto running = asio::co_spawn(asio::make_strand(ex),
                                request_on_strand(control, method, std::move(path), std::move(body)),
                                asio::use_awaitable);
  co_return co_await std::move(running);
}

asio::awaitable<Result<void>> control_request_any(ControlPlane& control, HttpMethod method, std::string path,
                                                  std::optional<std::string> body) {
  auto sending = control_request_text(control, method, std::move(path), std::move(body));
  auto text = co_await std::move(sending);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A view into text, which therefore has to stay alive until the reader's error has been
  // formatted.
  const std::string_view source = text->empty() ? std::string_view("null") : std::string_view(*text);
  if (auto v = records::json::parse(source); !v)
    co_return std::unexpected(control_detail::unexpected_answer(records::json::read_error(v.error(), source)));
  co_return Result<void>{};
}

namespace control_detail {

std::optional<std::string> header_token(std::string_view value) {
  if (!visible_or_tab(value)) return std::nullopt;
  const std::string_view trimmed = trim_ascii(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  if (!visible_or_tab(value)) return std::nullopt;
  // For example, " +120 " passes the character check, is trimmed to "+120" and, with plus_sign
  // set, reads as 120.
  return parse_decimal(trim_ascii(value), UINT64_MAX, {.plus_sign = true});
}

// Without a "?" find returns npos and substr keeps the whole path. The result points into the
// argument, so it must not outlive it.
std::string_view logged_path(std::string_view path) { return path.substr(0, path.find('?')); }

Error unexpected_answer(const Error& reader_error) {
  return control_error(
      records::ControlError{records::ControlError::Network{"unexpected answer: " + reader_error.display()}});
}

}  // namespace control_detail

}  // namespace qel::control
