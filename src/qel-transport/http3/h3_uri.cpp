/*
 * Joins the scheme, host and path into one text, has Boost.URL check it, and returns the encoded
 * parts.
 */
#include "qel-transport/http3/h3_uri.hpp"

// Boost.URL ships no compiled library here: this file builds it.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include "qel-core/ip.hpp"

namespace qel::transport::http3 {

Result<RequestTarget> parse_request_target(const std::string& server_name, const std::string& path) {
  std::string host = server_name;
  // `::1` becomes `[::1]`; otherwise its colons would read as a port separator.
  if (auto ip = IpAddr::parse(server_name); ip && ip->family() == IpFamily::V6) host = "[" + server_name + "]";
  const std::string text = "https://" + host + path;
  auto uri = boost::urls::parse_uri(text);
  if (!uri) return qel::fail(uri.error().message());
  // The parsed view refers into `text`, so the parts are copied out.
  return RequestTarget{std::string(uri->scheme()), std::string(uri->encoded_authority()),
                       std::string(uri->encoded_path())};
}

}  // namespace qel::transport::http3
