/*
 * Turns an enrollment into TOML text and back. Writing puts both network lists out as arrays of
 * quoted strings, and reading takes them in again through one shared helper, after a UTF-8 check
 * and a parse. A single bad entry rejects the whole text, so the caller gets a complete cache or
 * none.
 */
#include "qel-client/config/enrollment_cache.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include "qel-core/utf8.hpp"

namespace qel::client {
namespace {

std::string network_list(const std::vector<IpNetwork>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += list[i].to_string();
    out += '"';
  }
  out += ']';
  return out;
}

std::optional<std::vector<IpNetwork>> read_networks(const toml::node* node) {
  const toml::array* a = node ? node->as_array() : nullptr;
  if (!a) return std::nullopt;
  std::vector<IpNetwork> out;
  out.reserve(a->size());
  for (const toml::node& item : *a) {
    const auto* s = item.as_string();
    if (!s) return std::nullopt;
    auto net = IpNetwork::parse(s->get());
    if (!net) return std::nullopt;
    out.push_back(*net);
  }
  return out;
}

}  // namespace

std::string EnrollmentCache::to_toml() const {
  return fmt::format("addresses = {}\nroutes = {}\nfeatures = {}\n", network_list(addresses), network_list(routes),
                     features);
}

std::optional<EnrollmentCache> EnrollmentCache::from_toml(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  EnrollmentCache cache;
  auto addresses = read_networks(doc.get("addresses"));
  auto routes = read_networks(doc.get("routes"));
  // An empty routes list is accepted, unlike an empty address list.
  if (!addresses || !routes || addresses->empty()) return std::nullopt;
  cache.addresses = std::move(*addresses);
  cache.routes = std::move(*routes);
  if (const toml::node* f = doc.get("features")) {
    const auto* i = f->as_integer();
    // TOML integers are signed, so a negative is refused before the cast could turn -1 into the
    // largest 64-bit value. Without the key, features stays 0.
    if (!i || i->get() < 0) return std::nullopt;
    cache.features = static_cast<std::uint64_t>(i->get());
  }
  return cache;
}

}  // namespace qel::client
