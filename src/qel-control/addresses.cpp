/*
 * Decides which control-plane addresses may be used, once when the configured text is split into a
 * list and again for a request's full URL. Both checks rest on the parsed host and share one
 * loopback test for plain http.
 */
#include "qel-control/addresses.hpp"

#include <algorithm>

#include "qel-control/http_client.hpp"
#include "qel-core/ip.hpp"
#include "qel-core/text.hpp"
#include "qel-core/utf8.hpp"

namespace qel::control {

namespace {

// Only a literal address or the exact name "localhost" counts. A name such as 127.example.com does
// not parse as an address and is refused, whatever it resolves to.
bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  const auto ip = IpAddr::parse(host);
  if (!ip) return false;
  if (ip->is_v6()) return ip->to_string() == "::1";
  return ip->to_string().starts_with("127.");
}

}  // namespace

bool check_control_address(std::string_view address) {
  const std::string text(address);
  const auto parts = parse_url(text);
  if (text.starts_with("https://") && text.size() > 8) {
    // A malformed https address is kept and fails at each request as one
    // that cannot be formed; user information is refused outright.
    return !(parts && parts->has_user_info);
  }
  if (!text.starts_with("http://") || !parts) return false;
  return parts->scheme == "http" && !parts->has_user_info && loopback_host(parts->host);
}

// Stricter than check_control_address: an https URL that does not parse is refused here.
bool request_url_allowed(const std::string& url) {
  const auto parts = parse_url(url);
  if (!parts || parts->has_user_info) return false;
  if (parts->scheme == "https") return url.starts_with("https://");
  return parts->scheme == "http" && url.starts_with("http://") && loopback_host(parts->host);
}

std::vector<std::string> parse_control_addresses(std::string_view text) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    piece = trim_ascii(piece);
    if (piece.empty() || piece.starts_with('#')) return;
    while (piece.ends_with('/')) piece.remove_suffix(1);
    std::string address(piece);
    if (check_control_address(address) && std::find(out.begin(), out.end(), address) == out.end())
      out.push_back(std::move(address));
  };
  std::size_t start = 0;
  // The bound is inclusive so that an empty tail ends cleanly: for "a,b" start runs 0, 2, then 4,
  // which is past the size of 3.
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    for (auto piece : split_unicode_whitespace(text.substr(start, comma - start))) take(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace qel::control
