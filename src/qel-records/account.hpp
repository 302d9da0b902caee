/*
 * Declares the account replies as plain structs and, in a second namespace, a Record table for
 * each that ties JSON keys to members. A static deserialize takes a whole reply; the types without
 * one are read only as parts of others, as User is inside Me and SignedIn. The debug texts walk
 * the same tables, so a member added to a struct but not to its table is missing from them too.
 * Comparison is memberwise and does not use the tables.
 */
#pragma once
// Control-plane account records: the replies the service reads about the
// signed-in account. Read only; each whole-body reader takes the reply text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-records/node.hpp"
#include "qel-core/error.hpp"

namespace qel::records {

// A refusal from the service. Of the three fields only error has no optional flag in the table
// below, so code should not count on message having text.
struct ErrorBody {
  std::string error;
  std::string message;
  // Unset differs from 0: no delay was given, as against a delay of zero.
  std::optional<std::uint64_t> retry_after;
  static Result<ErrorBody> deserialize(std::string_view body);
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The account's owner, nested in Me and SignedIn. Email and phone can each be unset, so id is the
// field to tell users apart by.
struct User {
  std::string id;
  std::string kind;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::int64_t> created_at;
  friend bool operator==(const User&, const User&) = default;
};

// What the account may use. It is nested in Me, Redeemed and Admission, and only Admission holds
// it without an optional.
struct Entitlement {
  std::string plan;
  // For these three a JSON null reads as unset, which must not be taken for 0: a missing
  // traffic_left is not a used-up one.
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> traffic_left;
  std::optional<std::int64_t> traffic_total;
  bool throttled = false;
  // The 32-bit integers are range-checked on reading: 2147483648 fails the whole reply with an
  // invalid value instead of wrapping. Negative numbers within range are accepted.
  std::int32_t up_kbps = 0;
  std::int32_t down_kbps = 0;
  std::vector<std::string> platforms;
  std::int32_t max_devices = 0;
  std::int32_t max_online = 0;
  friend bool operator==(const Entitlement&, const Entitlement&) = default;
};

// One entry of Me::devices; the list keeps the order of the reply.
struct Device {
  std::string id;
  std::string name;
  std::string platform;
  bool online = false;
  friend bool operator==(const Device&, const Device&) = default;
};

// The minutes are signed and not checked for sign on reading. next_at can be unset whatever
// claimable says.
struct DailyFree {
  std::int64_t minutes = 0;
  bool claimable = false;
  std::optional<std::int64_t> next_at;
  friend bool operator==(const DailyFree&, const DailyFree&) = default;
};

// The full account state. entitlement and daily_free are optional as a whole, so test them before
// reaching into their fields.
struct Me {
  User user;
  std::optional<std::string> device_id;
  std::optional<Entitlement> entitlement;
  std::vector<Device> devices;
  std::optional<std::string> purchase_url;
  std::string nickname;
  bool has_password = false;
  std::optional<DailyFree> daily_free;
  static Result<Me> deserialize(std::string_view body);
  friend bool operator==(const Me&, const Me&) = default;
};

// Holds the nonce as the text received; reading does not check its length or form.
struct Challenge {
  std::string nonce;
  static Result<Challenge> deserialize(std::string_view body);
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// The entitlement may be unset even in a reply that reads well, so success alone does not prove
// that one was granted.
struct Redeemed {
  std::optional<Entitlement> entitlement;
  static Result<Redeemed> deserialize(std::string_view body);
  friend bool operator==(const Redeemed&, const Redeemed&) = default;
};

// Node comes from node.hpp with its own declaration. Both parts are held by value, so an Admission
// that was read has a node and an entitlement together.
struct Admission {
  Node node;
  Entitlement entitlement;
  static Result<Admission> deserialize(std::string_view body);
  friend bool operator==(const Admission&, const Admission&) = default;
};

// token is the new session token: a secret.
struct SignedIn {
  std::string token;
  User user;
  static Result<SignedIn> deserialize(std::string_view body);
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

}  // namespace qel::records

namespace qel::records::json {

// Both flag bits at once, for fields that newer or shorter replies may lack. Flags are single bits
// tested with &, so they combine with |.
inline constexpr unsigned tail_default = optional | tail;

// Keys are the names on the wire, while the member pointers tie them to the struct: renaming a
// member is harmless, changing a key breaks reading.
template <>
struct Record<ErrorBody> {
  static constexpr std::string_view name = "ErrorBody";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("error", &ErrorBody::error),
      field("message", &ErrorBody::message, tail_default),
      field("retry_after", &ErrorBody::retry_after, tail_default),
  };
};
template <>
struct Record<User> {
  static constexpr std::string_view name = "User";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &User::id),
      field("kind", &User::kind),
      field("email", &User::email, optional),
      field("phone", &User::phone, optional),
      field("created_at", &User::created_at, tail_default),
  };
};
// Fields are walked in the order of this tuple, which follows the struct. Keep the two in step,
// since the debug text prints in this order.
template <>
struct Record<Entitlement> {
  static constexpr std::string_view name = "Entitlement";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("plan", &Entitlement::plan),
      field("expires_at", &Entitlement::expires_at, optional),
      field("traffic_left", &Entitlement::traffic_left, optional),
      field("traffic_total", &Entitlement::traffic_total, tail_default),
      field("throttled", &Entitlement::throttled),
      field("up_kbps", &Entitlement::up_kbps),
      field("down_kbps", &Entitlement::down_kbps),
      field("platforms", &Entitlement::platforms),
      field("max_devices", &Entitlement::max_devices),
      field("max_online", &Entitlement::max_online),
  };
};
template <>
struct Record<Device> {
  static constexpr std::string_view name = "Device";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &Device::id),
      field("name", &Device::name),
      field("platform", &Device::platform),
      field("online", &Device::online),
  };
};
template <>
struct Record<DailyFree> {
  static constexpr std::string_view name = "DailyFree";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("minutes", &DailyFree::minutes),
      field("claimable", &DailyFree::claimable),
      field("next_at", &DailyFree::next_at, tail_default),
  };
};
// The nested types have their Record declared above this one, and a new nested type should too: a
// specialisation must come before the first use that would instantiate it.
template <>
struct Record<Me> {
  static constexpr std::string_view name = "Me";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("user", &Me::user),
      field("device_id", &Me::device_id, optional),
      field("entitlement", &Me::entitlement, optional),
      field("devices", &Me::devices),
      field("purchase_url", &Me::purchase_url, tail_default),
      field("nickname", &Me::nickname, tail_default),
      field("has_password", &Me::has_password, tail_default),
      field("daily_free", &Me::daily_free, tail_default),
  };
};
template <>
struct Record<Challenge> {
  static constexpr std::string_view name = "Challenge";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("nonce", &Challenge::nonce)};
};
// With a single field std::tuple still deduces a one-element tuple from the field, so the table is
// walked like the longer ones.
template <>
struct Record<Redeemed> {
  static constexpr std::string_view name = "Redeemed";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("entitlement", &Redeemed::entitlement, optional)};
};
template <>
struct Record<Admission> {
  static constexpr std::string_view name = "Admission";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("node", &Admission::node),
      field("entitlement", &Admission::entitlement),
  };
};
// The secret flag makes the debug text print a fixed placeholder for the token. Without it the
// session token would be written out in log lines.
template <>
struct Record<SignedIn> {
  static constexpr std::string_view name = "SignedIn";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("token", &SignedIn::token, secret),
      field("user", &SignedIn::user),
  };
};

}  // namespace qel::records::json
