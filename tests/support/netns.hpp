#pragma once
// Network namespaces for host tests: created per test, torn down by RAII
// even when the test fails, so nothing touches the machine's own network.
// Addresses come from the documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24, 2001:db8::/32).

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "qel-core/error.hpp"
#include "qel-platform/linux/process_runner.hpp"

namespace qel::test {

// Why host tests cannot run here (no CAP_NET_ADMIN, no ip), or none.
std::optional<std::string> netns_unavailable_reason();
// As above, and also needs /dev/net/tun.
std::optional<std::string> tun_unavailable_reason();

#define QEL_REQUIRE_NETNS()                                              \
  do {                                                                   \
    if (auto why_ = ::qel::test::netns_unavailable_reason())             \
      GTEST_SKIP() << "host test skipped: " << *why_;                    \
  } while (0)
#define QEL_REQUIRE_TUN()                                                \
  do {                                                                   \
    if (auto why_ = ::qel::test::tun_unavailable_reason())               \
      GTEST_SKIP() << "host test skipped: " << *why_;                    \
  } while (0)

// Enters the namespace on the calling thread; used by run_inside.
Result<void> enter_netns(const std::string& name);

// qelt<pid>x<n>r<token>: n counts up in this process, the token is random
// per process.
std::string fresh_netns_name();

class NetNs {
 public:
  // A fresh namespace with loopback up, named by fresh_netns_name.
  static Result<std::unique_ptr<NetNs>> create();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  // Prefix that runs a command inside: ip netns exec <name>.
  std::vector<std::string> exec_prefix() const { return {"ip", "netns", "exec", name_}; }
  // A runner whose tools run inside this namespace.
  platform::ProcessRunner runner(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // "ip -n <name> <args...>", failing on a non-zero exit.
  Result<std::string> ip(std::vector<std::string> args) const;
  // Any tool inside the namespace.
  Result<std::string> exec(std::string tool, std::vector<std::string> args) const;

  // A veth pair: `local` here, `peer` in other (or here too when null).
  Result<void> add_veth(const std::string& local, const std::string& peer, const NetNs* other = nullptr) const;

  // Runs f on a thread of its own that has entered the namespace; sockets
  // and TUN devices made there belong to the namespace.
  template <class F>
  auto run_inside(F&& f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::optional<Result<void>> entered;
    std::exception_ptr thrown;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        entered = enter_netns(name_);
        if (!*entered) return;
        try {
          f();
        } catch (...) {
          thrown = std::current_exception();
        }
      });
      t.join();
      if (thrown) std::rethrow_exception(thrown);
      if (!*entered) throw std::runtime_error(entered->error().display());
    } else {
      std::optional<R> out;
      std::thread t([&] {
        entered = enter_netns(name_);
        if (!*entered) return;
        try {
          out.emplace(f());
        } catch (...) {
          thrown = std::current_exception();
        }
      });
      t.join();
      if (thrown) std::rethrow_exception(thrown);
      if (!*entered) throw std::runtime_error(entered->error().display());
      return std::move(*out);
    }
  }

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace qel::test
