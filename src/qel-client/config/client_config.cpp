/*
 * Maps the transport and congestion enums to fixed text; the returned views point at string
 * literals, so they stay valid for the whole program.
 */
#include "qel-client/config/client_config.hpp"

namespace qel::client {

std::string_view profile_name(TransportProfile p) {
  switch (p) {
    case TransportProfile::Auto: return "auto";
    case TransportProfile::Fast: return "fast";
    case TransportProfile::Compat: return "compat";
    case TransportProfile::Split: return "split";
  }
  // Reached for a value outside the enumerators, which is then named like Auto.
  return "auto";
}

std::string_view profile_display_name(TransportProfile p) {
  switch (p) {
    case TransportProfile::Auto: return "Auto";
    case TransportProfile::Fast: return "Fast";
    case TransportProfile::Compat: return "Compat";
    case TransportProfile::Split: return "Split";
  }
  return "Auto";
}

// Anything other than Bbr reads as "cubic".
std::string_view congestion_name(CongestionControl c) { return c == CongestionControl::Bbr ? "bbr" : "cubic"; }

}  // namespace qel::client
