// Strict UTF-8 decoding (RFC 3629), the one reading of text bytes every layer
// shares: overlong forms (C0 A0 for a blank), surrogates, values above
// U+10FFFF and sequences cut short are not characters, so no disguised byte
// passes as a quote, a space or a letter.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarlo {

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), with its code
// point in r; 0 when the bytes there do not form one (r is then unspecified).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);

}  // namespace quarlo
