#pragma once
// The standard reason phrases of HTTP status codes, for error texts.

#include <string_view>

namespace qel::core {

// "Forbidden" for 403; "<unknown status code>" when the code has none.
std::string_view reason_phrase(int status);

}  // namespace qel::core
