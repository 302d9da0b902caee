// Configuration and enrollment-cache text from anywhere: a reading fault or
// a value, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel-client/config/enrollment_cache.hpp"
#include "qel-client/config/load.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = qel::client::parse_client_config(text);
  if (config) {
    (void)qel::client::parse_peer_endpoint(*config);
    (void)qel::client::minimum_mtu(*config);
  }
  (void)qel::client::EnrollmentCache::from_toml(text);
  return 0;
}
