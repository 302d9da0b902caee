/*
 * Turns a peer's uid into a refusal text, or nothing when the user may go on. access_refusal fixes
 * the order of the tests and asks the host only through the AccessLookup it is handed;
 * system_access_lookup fills that with the functions here, which query the user and group
 * databases and logind synchronously. A lookup that fails grants nothing.
 */
#include "qel-client/service/window_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <systemd/sd-login.h>

namespace qel::client::service {

namespace {

constexpr const char* kAdminGroups[] = {"sudo", "wheel"};

std::optional<gid_t> group_id(const char* name) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrnam_r(name, &g, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

bool in_admin_group(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  // With too little room getgrouplist returns -1 and puts the needed count in n: for a user in 70
  // groups the first call fails with n = 70 and the second fits. The list includes the primary
  // group passed in.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(n));
  for (const char* name : kAdminGroups) {
    auto gid = group_id(name);
    if (!gid) continue;
    for (auto g : groups)
      if (g == *gid) return true;
  }
  return false;
}

// sd-login's own test for a running logind.
bool logind_runs() { return ::access("/run/systemd/seats/", F_OK) == 0; }

std::optional<bool> has_local_session(uid_t uid) {
  if (!logind_runs()) return std::nullopt;
  char** sessions = nullptr;
  int n = sd_uid_get_sessions(uid, 0, &sessions);
  // A failed query counts as no session, unlike the empty result above, so the two give different
  // refusal texts.
  if (n < 0) return false;
  bool local = false;
  for (int i = 0; i < n; ++i) {
    // Only 0 means local; a negative result is an error and does not count. The loop runs on after
    // a match because each string, like the array itself, is the caller's to free.
    if (sd_session_is_remote(sessions[i]) == 0) local = true;
    std::free(sessions[i]);
  }
  std::free(sessions);
  return local;
}

}  // namespace

AccessLookup system_access_lookup() { return AccessLookup{in_admin_group, has_local_session}; }

std::optional<std::string> access_refusal(std::optional<uid_t> uid, const AccessLookup& lookup) {
  if (!uid) return "the peer's user cannot be told";
  if (*uid == 0) return std::nullopt;
  if (lookup.administrator && lookup.administrator(*uid)) return std::nullopt;
  auto session = lookup.local_session ? lookup.local_session(*uid) : std::nullopt;
  if (!session) return "not an administrator, and without logind no local session can be told";
  if (*session) return std::nullopt;
  return "not an administrator and no local session";
}

}  // namespace qel::client::service
