#pragma once
// The fast-authentication memory: which node endpoints last said they take
// this device's fast authentication. Process-wide, behind one mutex, at
// most 256 endpoints; nothing of it is stored on disk.

#include <cstddef>
#include <string>
#include <string_view>

#include "qel-core/ip.hpp"
#include "qel-transport/options.hpp"

namespace qel::client {

// A node as one connection sees it; all three parts count.
struct EndpointKey {
  SocketAddr server;
  std::string server_name;
  transport::ServerTrust server_pin;

  static EndpointKey make(const SocketAddr& server, std::string_view server_name,
                          const transport::ServerTrust& server_pin) {
    return EndpointKey{server, std::string(server_name), server_pin};
  }
  friend bool operator==(const EndpointKey&, const EndpointKey&) = default;
};

inline constexpr std::size_t kEndpointSessionCacheLimit = 256;

// Whether the node took fast authentication the last time it answered.
bool fast_auth_known(const EndpointKey& key);
// Records a node's answer: accepted adds the key (unless the memory is
// full), refused or declined removes it.
void remember_fast_auth(const EndpointKey& key, bool accepted);

}  // namespace qel::client
