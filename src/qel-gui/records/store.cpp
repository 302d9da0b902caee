/*
 * Reads whole reply bodies into the desktop's own records. Each reader sends the body through
 * body_or_null to the shared text reader, which works from the Record descriptions in store.hpp,
 * so an empty body ends as a read error and not as a blank record.
 */
#include "qel-gui/records/store.hpp"

namespace qel::gui {

namespace {
// An empty body is read as null, which no record is.
std::string_view body_or_null(std::string_view body) { return body.empty() ? std::string_view("null") : body; }
}  // namespace

Result<Plans> Plans::deserialize(std::string_view body) { return records::json::read_text<Plans>(body_or_null(body)); }
Result<Reply> Reply::deserialize(std::string_view body) { return records::json::read_text<Reply>(body_or_null(body)); }
Result<PayOrder> PayOrder::deserialize(std::string_view body) {
  return records::json::read_text<PayOrder>(body_or_null(body));
}
Result<Release> Release::deserialize(std::string_view body) {
  return records::json::read_text<Release>(body_or_null(body));
}
Result<Site> Site::deserialize(std::string_view body) { return records::json::read_text<Site>(body_or_null(body)); }

}  // namespace qel::gui
