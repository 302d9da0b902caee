/*
 * Picks the endpoint from the environment or the default, and tells whether an endpoint is the
 * default one and a peer is root.
 */
#include "qel-gui/link/endpoint.hpp"

#include <cstdlib>

#include "qel-core/utf8.hpp"

namespace qel::gui {

std::string endpoint_from(const char* variable) {
  // An unset variable arrives as null.
  if (variable != nullptr && utf8_valid(variable)) {
    auto trimmed = trim_unicode(variable);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultEndpoint);
}

std::string service_endpoint() { return endpoint_from(std::getenv(kEndpointVariable)); }

bool is_default_endpoint(std::string_view endpoint) { return endpoint == kDefaultEndpoint; }

bool served_by_system(uid_t peer_uid) { return peer_uid == 0; }

}  // namespace qel::gui
