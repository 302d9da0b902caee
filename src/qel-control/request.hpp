#pragma once
// The one procedure of every control-plane call: walks the address list
// from the one in use (moving on only when an address cannot be connected
// to), attaches the session token, keeps a token the control plane rotates,
// and turns every failure into a ControlError (the typed root of the
// returned Error). Used by the service, the command line and the desktop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel-control/control_plane.hpp"
#include "qel-control/http_client.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-core/error.hpp"

namespace qel::control {

// Display texts: the message alone for a refusal; "the service cannot be
// reached: " + text for a network failure.
std::string control_error_text(const records::ControlError& e);
// The refusal's code, or "network".
std::string control_error_code(const records::ControlError& e);
// An Error whose typed root is the ControlError, shown with its text.
Error control_error(records::ControlError e);

// The raw answer body of a 2xx answer (nothing else is decided here).
// body: one serialised JSON value, sent as "application/json".
boost::asio::awaitable<Result<std::string>> control_request_text(ControlPlane& control, HttpMethod method,
                                                                std::string path, std::optional<std::string> body);

// The answer read as T (T::deserialize); an empty body reads as null. A
// body that is not a T fails as "unexpected answer: " + the reader's text.
template <class T>
boost::asio::awaitable<Result<T>> control_request(ControlPlane& control, HttpMethod method, std::string path,
                                                  std::optional<std::string> body = std::nullopt);

// Any one JSON value (an empty body is null); the value itself is dropped.
boost::asio::awaitable<Result<void>> control_request_any(ControlPlane& control, HttpMethod method, std::string path,
                                                         std::optional<std::string> body = std::nullopt);

// Pieces of the procedure, exposed for their tests.
namespace control_detail {
// A header value made only of visible ASCII and tabs, trimmed, not empty.
std::optional<std::string> header_token(std::string_view value);
// Decimal seconds with an optional "+"; an HTTP date or anything else: none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);
// The path up to its first "?".
std::string_view logged_path(std::string_view path);
// The failure of a 2xx body that is not the expected record.
Error unexpected_answer(const Error& reader_error);
}  // namespace control_detail

template <class T>
boost::asio::awaitable<Result<T>> control_request(ControlPlane& control, HttpMethod method, std::string path,
                                                  std::optional<std::string> body) {
  auto sending = control_request_text(control, method, std::move(path), std::move(body));
  auto text = co_await std::move(sending);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto value = T::deserialize(text->empty() ? std::string_view("null") : std::string_view(*text));
  if (!value) co_return std::unexpected(control_detail::unexpected_answer(value.error()));
  co_return std::move(*value);
}

}  // namespace qel::control
