#pragma once
// Name lookups on threads of their own, apart from the workers that run
// the kill-switch steps: a lookup that the resolver never answers (a
// black-holed name server) keeps only its own thread, so it delays no step
// and no other lookup. At most `limit` lookups run at once; one more fails
// at once rather than wait behind lookups that may never end.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::client {

class Resolver;

inline constexpr std::size_t kLookupThreads = 8;

class LookupThreads {
 public:
  explicit LookupThreads(std::size_t limit = kLookupThreads);

  // Shared by every resolution of the process.
  static std::shared_ptr<LookupThreads> process();

  // The resolver's answer, from a thread of its own. Abandoning the wait
  // (a time-out, a cancelled task) leaves the thread to end on its own.
  boost::asio::awaitable<Result<std::vector<SocketAddr>>> lookup(std::shared_ptr<Resolver> resolver, std::string host,
                                                                 std::uint16_t port);
  // Lookups whose thread has not ended yet.
  std::size_t running() const;

 private:
  struct Count {
    std::mutex mu;
    std::size_t running = 0;
  };
  const std::size_t limit_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace qel::client
