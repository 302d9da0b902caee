/*
 * Holds the choices for one connection as a plain comparable value, and describes in compile-time
 * tables how the JSON layer names its fields and enum values. The transport names serve twice: for
 * JSON and for transport_from_word, which looks a command-line word up in the same table.
 */
#pragma once
// Connection options: what the user chose for one connection, as the
// "options" object of a connect request carries them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-core/ip.hpp"

namespace qel::records {

// The values are explicit because each equals the position of its name in the table below: Exclude
// is 2 and names[2] is "exclude". A new mode needs its name at the matching place.
enum class SplitMode : std::uint8_t { Full = 0, Include = 1, Exclude = 2 };
enum class Transport : std::uint8_t { Auto = 0, Udp = 1, Tcp = 2 };

struct Options {
  // Default-made options mean a full split, automatic transport and every switch off.
  SplitMode split = SplitMode::Full;
  std::vector<IpNetwork> networks;
  bool bypass_local = false;
  std::vector<IpNetwork> local_networks;
  Transport transport = Transport::Auto;
  bool keep_dns = false;
  bool allow_ipv6 = false;
  bool adblock = false;
  bool port_forward = false;

  friend bool operator==(const Options&, const Options&) = default;
};

}  // namespace qel::records

namespace qel::records::json {

template <>
struct Enum<SplitMode> {
  static constexpr std::array<std::string_view, 3> names{"full", "include", "exclude"};
  static constexpr EnumForms forms = EnumForms::NameOrMapOrIndex;
};

template <>
struct Enum<Transport> {
  static constexpr std::array<std::string_view, 3> names{"auto", "udp", "tcp"};
  static constexpr EnumForms forms = EnumForms::NameOrMapOrIndex;
};

template <>
struct Record<Options> {
  static constexpr std::string_view name = "Options";
  static constexpr bool array_form = true;
  // One flag set shared by all the entries, so no option is required of the sender.
  static constexpr unsigned opt = optional | tail;
  static constexpr auto fields = std::tuple{
      field("split", &Options::split, opt),
      field("networks", &Options::networks, opt),
      field("bypass_local", &Options::bypass_local, opt),
      field("local_networks", &Options::local_networks, opt),
      field("transport", &Options::transport, opt),
      field("keep_dns", &Options::keep_dns, opt),
      field("allow_ipv6", &Options::allow_ipv6, opt),
      field("adblock", &Options::adblock, opt),
      field("port_forward", &Options::port_forward, opt),
  };
};

}  // namespace qel::records::json

namespace qel::records {

// The command-line word of a transport: exactly "auto", "udp" or "tcp", in
// lower case; anything else is none.
inline std::optional<Transport> transport_from_word(std::string_view word) {
  const auto& names = json::Enum<Transport>::names;
  // The index becomes the enumerator: "tcp" matches at i = 2, which is Transport::Tcp. An empty
  // word equals no name.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == word) return static_cast<Transport>(i);
  return std::nullopt;
}

}  // namespace qel::records
