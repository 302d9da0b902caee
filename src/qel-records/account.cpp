/*
 * Passes each whole reply to json::read_text, which reads it by the type's Record declaration in
 * the header; the Result holds either the filled record or the error.
 */
#include "qel-records/account.hpp"

namespace qel::records {

Result<ErrorBody> ErrorBody::deserialize(std::string_view body) { return json::read_text<ErrorBody>(body); }
Result<Me> Me::deserialize(std::string_view body) { return json::read_text<Me>(body); }
Result<Challenge> Challenge::deserialize(std::string_view body) { return json::read_text<Challenge>(body); }
Result<Redeemed> Redeemed::deserialize(std::string_view body) { return json::read_text<Redeemed>(body); }
Result<Admission> Admission::deserialize(std::string_view body) { return json::read_text<Admission>(body); }
Result<SignedIn> SignedIn::deserialize(std::string_view body) { return json::read_text<SignedIn>(body); }

}  // namespace qel::records
