#pragma once
// Which control-plane addresses are accepted: https anywhere, plain http
// only to this machine. Hosts are the ones the request's URL parser finds,
// so a text cannot smuggle a remote host past the loopback check, and
// user information in an address is refused.

#include <string>
#include <string_view>
#include <vector>

namespace qel::control {

// Split at commas and white space; "#..." pieces skipped; trailing "/"
// removed; unacceptable and repeated addresses dropped; order kept.
std::vector<std::string> parse_control_addresses(std::string_view text);
bool check_control_address(std::string_view address);

// The URL of one request may carry the session token: https, or http to
// a loopback host, and no user information.
bool request_url_allowed(const std::string& url);

}  // namespace qel::control
