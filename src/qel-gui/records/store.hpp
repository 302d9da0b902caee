/*
 * Pairs plain value structs with Record descriptions that tell the shared JSON reader which key
 * fills which member. The structs with a deserialize are whole reply bodies; Price, Offer and
 * PayMethod are read only as parts of them. A new member needs an entry in its description too, or
 * it is never filled. The descriptions also allow an array form, where position replaces the key,
 * so the order of the entries is part of the format.
 */
#pragma once
// Control-plane replies only the desktop program reads: plans on sale with
// their prices, payment methods, payment orders, the release on offer and
// the site information. Read only; each reader takes the whole reply body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-core/error.hpp"

namespace qel::gui {

// The amount is a whole number, so prices compare exactly; PayOrder::amount is text instead, and
// the two cannot be mixed without a conversion.
struct Price {
  std::string currency;
  std::int64_t amount_minor = 0;
  friend bool operator==(const Price&, const Price&) = default;
};

// One plan on sale. The optional members tell "not given" from zero, while the plain numbers have
// to be in the reply.
struct Offer {
  std::string id;
  std::string name;
  std::string billing;
  std::optional<std::int32_t> duration_days;
  std::optional<std::int64_t> traffic_bytes;
  std::int32_t up_kbps = 0;
  std::int32_t down_kbps = 0;
  std::vector<std::string> platforms;
  std::int32_t max_devices = 0;
  std::int32_t max_online = 0;
  std::vector<Price> prices;
  std::optional<std::string> google_product_id;
  std::optional<std::string> apple_product_id;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// The order of the plans counts in the comparison, so the same plans in another order are a
// different value.
struct Plans {
  std::vector<Offer> plans;
  static Result<Plans> deserialize(std::string_view body);
  friend bool operator==(const Plans&, const Plans&) = default;
};

// brand and name may be missing from the reply; paytype and label may not.
struct PayMethod {
  std::string paytype;
  std::string label;
  std::string brand;
  std::string name;
  friend bool operator==(const PayMethod&, const PayMethod&) = default;
};

// The payment methods reply.
struct Reply {
  std::vector<PayMethod> methods;
  static Result<Reply> deserialize(std::string_view body);
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The amount stays text, so "9.90" keeps its last zero. The optional links and times are none when
// the reply does not give them.
struct PayOrder {
  std::string order_no;
  std::string status;
  std::string amount;  // a decimal text, kept as sent
  std::string currency;
  std::string paytype;
  std::string product_name;
  std::optional<std::string> pay_url;
  std::optional<std::string> qr_url;
  std::optional<std::int64_t> paid_at;
  std::optional<std::int64_t> expires_at;
  static Result<PayOrder> deserialize(std::string_view body);
  friend bool operator==(const PayOrder&, const PayOrder&) = default;
};

// version, url and sha256 must all be in the reply, so an offer without its checksum is not read
// at all.
struct Release {
  std::string version;
  std::string url;
  std::string sha256;
  bool force = false;
  std::optional<std::string> min_version;
  std::optional<std::string> notes;
  static Result<Release> deserialize(std::string_view body);
  friend bool operator==(const Release&, const Release&) = default;
};

// Every member may be missing, so code that shows one has to cope with an empty text.
struct Site {
  std::string site_name;
  std::string support_url;
  std::string support_label;
  std::string contact_email;
  std::string purchase_url;
  std::string telegram;
  std::string announcement;
  static Result<Site> deserialize(std::string_view body);
  friend bool operator==(const Site&, const Site&) = default;
};

}  // namespace qel::gui

namespace qel::records::json {

// May be left out, and the array form may end before it.
inline constexpr unsigned may_end = optional | tail;

// A specialisation has to stand in the namespace of its template and be seen before the first read
// of the type, hence its place in this header. In the array form the currency comes first: ["EUR",
// 499].
template <>
struct Record<gui::Price> {
  static constexpr std::string_view name = "Price";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("currency", &gui::Price::currency),
      field("amount_minor", &gui::Price::amount_minor),
  };
};
// The shortest array form has ten entries, up to max_online. duration_days and traffic_bytes are
// optional but not may_end: an object may leave them out, an array must still hold their places,
// because required entries follow.
template <>
struct Record<gui::Offer> {
  static constexpr std::string_view name = "Offer";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("id", &gui::Offer::id),
      field("name", &gui::Offer::name),
      field("billing", &gui::Offer::billing),
      field("duration_days", &gui::Offer::duration_days, optional),
      field("traffic_bytes", &gui::Offer::traffic_bytes, optional),
      field("up_kbps", &gui::Offer::up_kbps),
      field("down_kbps", &gui::Offer::down_kbps),
      field("platforms", &gui::Offer::platforms),
      field("max_devices", &gui::Offer::max_devices),
      field("max_online", &gui::Offer::max_online),
      field("prices", &gui::Offer::prices, may_end),
      field("google_product_id", &gui::Offer::google_product_id, may_end),
      field("apple_product_id", &gui::Offer::apple_product_id, may_end),
  };
};
// The list is required: an object without "plans" fails, while an empty list is a valid reply with
// nothing on sale.
template <>
struct Record<gui::Plans> {
  static constexpr std::string_view name = "Plans";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("plans", &gui::Plans::plans)};
};
// Two entries are enough in the array form; brand and name may be cut off the end.
template <>
struct Record<gui::PayMethod> {
  static constexpr std::string_view name = "PayMethod";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("paytype", &gui::PayMethod::paytype),
      field("label", &gui::PayMethod::label),
      field("brand", &gui::PayMethod::brand, may_end),
      field("name", &gui::PayMethod::name, may_end),
  };
};
// Required as in Plans: an empty list is valid, a missing one is a fault.
template <>
struct Record<gui::Reply> {
  static constexpr std::string_view name = "Reply";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{field("methods", &gui::Reply::methods)};
};
// status and currency may be missing from an object, but an array has to reach paytype, its fifth
// entry, since that one is required. A new entry belongs at the end with may_end, or the positions
// of the older ones shift.
template <>
struct Record<gui::PayOrder> {
  static constexpr std::string_view name = "PayOrder";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("order_no", &gui::PayOrder::order_no),
      field("status", &gui::PayOrder::status, may_end),
      field("amount", &gui::PayOrder::amount),
      field("currency", &gui::PayOrder::currency, may_end),
      field("paytype", &gui::PayOrder::paytype),
      field("product_name", &gui::PayOrder::product_name, may_end),
      field("pay_url", &gui::PayOrder::pay_url, may_end),
      field("qr_url", &gui::PayOrder::qr_url, may_end),
      field("paid_at", &gui::PayOrder::paid_at, may_end),
      field("expires_at", &gui::PayOrder::expires_at, may_end),
  };
};
// The three required entries come first, so an array may stop after sha256.
template <>
struct Record<gui::Release> {
  static constexpr std::string_view name = "Release";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("version", &gui::Release::version),
      field("url", &gui::Release::url),
      field("sha256", &gui::Release::sha256),
      field("force", &gui::Release::force, may_end),
      field("min_version", &gui::Release::min_version, may_end),
      field("notes", &gui::Release::notes, may_end),
  };
};
// With may_end on all the entries, even an empty object or array is a valid Site.
template <>
struct Record<gui::Site> {
  static constexpr std::string_view name = "Site";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      field("site_name", &gui::Site::site_name, may_end),
      field("support_url", &gui::Site::support_url, may_end),
      field("support_label", &gui::Site::support_label, may_end),
      field("contact_email", &gui::Site::contact_email, may_end),
      field("purchase_url", &gui::Site::purchase_url, may_end),
      field("telegram", &gui::Site::telegram, may_end),
      field("announcement", &gui::Site::announcement, may_end),
  };
};

}  // namespace qel::records::json
