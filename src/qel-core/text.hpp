#pragma once
// ASCII text helpers. Base64 and UTF-8 have headers of their own; they are
// included here too, for code written before they moved out.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel-core/base64.hpp"
#include "qel-core/utf8.hpp"

namespace qel {

// Trims ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);

std::string hex_lower(std::span<const std::uint8_t> data);

// The text in double quotes with its quotes, backslashes and control
// characters escaped (\n, \r, \t, \0, else \u{hex}), as error texts and
// diagnostics show a name that came from outside.
void append_quoted(std::string& out, std::string_view text);
std::string quoted_text(std::string_view text);

}  // namespace qel
