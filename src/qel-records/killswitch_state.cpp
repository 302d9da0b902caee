/*
 * Binds both state records to the shared JSON reader and writer, which work from the field tables
 * in the header.
 */
#include "qel-records/killswitch_state.hpp"

namespace qel::records {

Result<Allow> Allow::deserialize(std::string_view text) { return json::read_text<Allow>(text); }
std::string Allow::serialize() const { return json::write_text(*this); }
Result<State> State::deserialize(std::string_view text) { return json::read_text<State>(text); }
std::string State::serialize() const { return json::write_text(*this); }

}  // namespace qel::records
