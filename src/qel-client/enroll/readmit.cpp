/*
 * Enrolls a device again in the middle of a session and limits how often that happens. A hook call
 * books the rejection in the shared AdmissionMark, enrolls, marks the new admission, saves the
 * grant where a path is set and leaves it in NextEnrollment for the run. Each shared object has
 * its own mutex, and neither lock is held across the co_await.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/enroll/readmit.hpp"

#include <limits>

#include "qel-client/enroll/enrollment_store.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {
}  // namespace

void AdmissionMark::admitted(core::Clock::SteadyTime now) {
  std::lock_guard lock(mu_);
  state_.admitted_at = now;
  state_.armed = false;
}

// When each rejection comes less than 60 s after the last admission, the count runs 1, 2, 3: two
// pass, the third is refused. A repeat with no admission in between gets the same verdict.
bool AdmissionMark::count_rejection(core::Clock::SteadyTime now) {
  std::lock_guard lock(mu_);
  if (!state_.armed) {
    // A clock read earlier than the admission resets nothing.
    if (state_.admitted_at && now >= *state_.admitted_at && now - *state_.admitted_at >= kReadmitBurstWindow)
      state_.count = 0;
    if (state_.count < std::numeric_limits<std::uint32_t>::max()) ++state_.count;
    state_.armed = true;
  }
  return state_.count <= kReadmitsPerBurst;
}

AdmissionMark::State AdmissionMark::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void NextEnrollment::put(EnrollmentCache grant) {
  std::lock_guard lock(mu_);
  grant_ = std::move(grant);
}

std::optional<EnrollmentCache> NextEnrollment::take() {
  std::lock_guard lock(mu_);
  auto out = std::move(grant_);
  // A moved-from optional stays engaged, so without the reset a second take would return an
  // emptied grant.
  grant_.reset();
  return out;
}

asio::awaitable<Result<Readmission>> readmit(std::shared_ptr<const ReadmitContext> context) {
  const ReadmitContext& c = *context;
  core::Clock& clock = c.deps.clock ? *c.deps.clock : core::system_clock();
  if (!c.admission_mark->count_rejection(clock.now())) co_return fail(std::string(kKeepsTurningAway));

  auto enrolling = enroll(c.server, c.link, c.identity, c.transport_options, c.device_name, c.options.transport, c.deps);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
  EnrollmentCache grant = std::move(*enrolled);

  // A failed enrollment has returned by now and left the mark armed, so the next rejection is not
  // counted again.
  c.admission_mark->admitted(clock.now());
  if (c.enrollment_path) {
    auto saved = save_enrollment(grant, EnrollmentOwner::of(c.link, c.identity), *c.enrollment_path);
    if (!saved)
      observe::log(observe::Level::Warn, observe::kSystemTarget, {observe::Field{"error", saved.error().display()}},
                   "could not cache the enrollment");
  }
  // Must be built before the grant is moved away below.
  Readmission result{grant.addresses, tunnel_routes(grant.routes, c.options), grant.features};
  c.next_enrollment->put(std::move(grant));
  co_return result;
}

ReadmitFn make_readmit_fn(ReadmitContext context) {
  return make_readmit_fn(std::move(context), [](std::shared_ptr<ReadmitContext> shared) {
    return readmit(std::const_pointer_cast<const ReadmitContext>(std::move(shared)));
  });
}

}  // namespace qel::client
