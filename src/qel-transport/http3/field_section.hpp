#pragma once
// The QPACK field section of our one request (RFC 9204), written by us:
// the static table where it holds the field, otherwise literals, and every
// literal string Huffman-coded (RFC 7541 Appendix B), even where the plain
// form would be as short. No dynamic table is used.

#include <string_view>

#include "qel-core/bytes.hpp"

namespace qel::transport::http3 {

// The string's Huffman code, padded with ones to a whole byte.
Bytes huffman_encode(std::string_view text);

// The extended CONNECT's fields, in order: :method CONNECT, :scheme https,
// :authority, :path, :protocol.
Bytes connect_field_section(std::string_view authority, std::string_view path, std::string_view protocol);

}  // namespace qel::transport::http3
