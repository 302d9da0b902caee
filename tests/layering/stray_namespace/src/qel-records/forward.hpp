#pragma once
// A forward declaration of another component's class: let through.

namespace qel::control {
// Only named here.
class ControlPlane;
}  // namespace qel::control

namespace qel::records::json {
struct Own {};
}  // namespace qel::records::json
