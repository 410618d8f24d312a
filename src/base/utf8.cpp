/*
 * Decodes one code point, choosing the sequence length from the lead byte and folding in six bits
 * per continuation byte. It then rejects overlong forms, surrogates and values out of range.
 */
#include "base/utf8.h"

namespace quarlo {

size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, r = c & 0x07;
  } else {
    return 0;  // a continuation byte, C0/C1 (always overlong) or F5 and up (beyond U+10FFFF)
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    r = r << 6 | (cc & 0x3F);
  }
  // For example, E2 80 A8 builds 0x2, then 0x80, then 0x2028 and passes; E0 80 A0 builds 0x20,
  // which is below min 0x800, so it returns 0.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace quarlo
