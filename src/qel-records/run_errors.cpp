#include "qel-records/run_errors.hpp"

namespace qel::records {

Error session_end_error(SessionEnd end) { return Error::typed(end, std::string(session_end_text(end))); }

Error no_node_error() { return Error("no node is available for this account"); }

std::string owned_message(std::string_view text) { return std::string(text); }

std::string_view debug_name(SessionEnd end) { return end == SessionEnd::PlanEnded ? "PlanEnded" : "Replaced"; }

std::string_view debug_name(ServiceCode code) {
  switch (code) {
    case ServiceCode::Unavailable:
      return "Unavailable";
    case ServiceCode::Mismatch:
      return "Mismatch";
    case ServiceCode::Lost:
      return "Lost";
    case ServiceCode::Busy:
      return "Busy";
    case ServiceCode::Invalid:
      return "Invalid";
    case ServiceCode::Denied:
      return "Denied";
  }
  return "Unavailable";
}

std::string debug_text(const ServiceError& e) {
  return fmt::format("ServiceError {{ code: {}, text: {:?} }}", debug_name(e.code), e.text);
}

}  // namespace qel::records
