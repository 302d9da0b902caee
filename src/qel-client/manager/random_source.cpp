// Apart from session.cpp: random.hpp cannot share a unit with identity.hpp.
#include "qel-core/async/random.hpp"

namespace qel::core {
class Identity;
}

namespace qel::client {
struct SessionRecord;
core::RandomSource& session_random(core::RandomSource* chosen) { return chosen ? *chosen : core::system_random(); }
}  // namespace qel::client
