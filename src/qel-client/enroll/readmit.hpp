#pragma once
// The re-admission hook: when the node no longer knows the device during a
// session, enroll again over the same link, cache the new grant and hand
// the session the configuration that follows from it. Re-admissions that
// come close after one another are counted and the third is refused, so a
// node that keeps turning the device away cannot make a run enroll forever.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel-client/config/enrollment_cache.hpp"
#include "qel-client/enroll/enroll.hpp"
#include "qel-records/link.hpp"
#include "qel-client/manager/services.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/identity.hpp"
#include "qel-core/ip.hpp"

namespace qel::client {

inline constexpr std::chrono::seconds kReadmitBurstWindow{60};
inline constexpr std::uint32_t kReadmitsPerBurst = 2;
inline constexpr std::string_view kKeepsTurningAway = "the node keeps turning this device away";

// When the device was last admitted and how many re-admissions came close
// after one another. Shared by a run and every hook it builds; each call
// holds the lock only for its own update.
class AdmissionMark {
 public:
  // The run (or a re-admission) uses a fresh enrollment: admitted at
  // `now`, the next rejection counts again.
  void admitted(core::Clock::SteadyTime now);
  // A rejection: counted unless one is counted already since the last
  // admission; a count restarts 60 s or more after that admission. False
  // when this is the third in a burst (or any after it).
  bool count_rejection(core::Clock::SteadyTime now);

  struct State {
    std::optional<core::Clock::SteadyTime> admitted_at;
    std::uint32_t count = 0;
    bool armed = false;
  };
  State state() const;

 private:
  mutable std::mutex mu_;
  State state_;
};

// The latest grant of a re-admission, for the run to build its next tunnel
// with when the session ends with `Reassigned`.
class NextEnrollment {
 public:
  void put(EnrollmentCache grant);
  std::optional<EnrollmentCache> take();

 private:
  std::mutex mu_;
  std::optional<EnrollmentCache> grant_;
};

// Everything a re-admission needs, kept by the hook for as long as it lives.
struct ReadmitContext {
  SocketAddr server;  // the node's address, as the run resolved it
  records::Link link;
  core::Identity identity;
  transport::TransportOptions transport_options = enrollment_transport_options();
  ConnectionOptions options;
  std::string device_name;
  // Set for a link run: the grant is cached there (with its owner).
  std::optional<std::filesystem::path> enrollment_path;
  std::shared_ptr<AdmissionMark> admission_mark = std::make_shared<AdmissionMark>();
  std::shared_ptr<NextEnrollment> next_enrollment = std::make_shared<NextEnrollment>();
  EnrollDeps deps;  // the clock also times the burst window
};

// One re-admission over the shared context. Errors: kKeepsTurningAway
// without contacting the node, or the enrollment's error unchanged. A grant
// that cannot be cached is logged ("could not cache the enrollment") and
// used all the same.
boost::asio::awaitable<Result<Readmission>> readmit(std::shared_ptr<const ReadmitContext> context);

// The session's hook over this context: each call starts its own readmit.
ReadmitFn make_readmit_fn(ReadmitContext context);

}  // namespace qel::client
