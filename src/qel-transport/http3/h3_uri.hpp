#pragma once
// The request target of the tunnel's CONNECT, parsed from
// "https://" + server name + path as a URI.

#include <string>

#include "qel-core/error.hpp"

namespace qel::transport::http3 {

struct RequestTarget {
  std::string scheme;
  std::string authority;
  std::string path;
};

// An IPv6 literal is bracketed first, as a URI needs it; the error is the
// parser's text.
Result<RequestTarget> parse_request_target(const std::string& server_name, const std::string& path);

}  // namespace qel::transport::http3
