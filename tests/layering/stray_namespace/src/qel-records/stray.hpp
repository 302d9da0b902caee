#pragma once
// Declares the service's namespace from a shared library: must be reported.

namespace qel::client {
struct Stray {};
}  // namespace qel::client
