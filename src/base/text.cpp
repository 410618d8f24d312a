/*
 * Byte-level string helpers. Trimming decodes UTF-8 strictly and treats only the listed Unicode
 * spaces as white space. The case functions change only ASCII A–Z and leave every other byte as it
 * is.
 */
#include "base/text.h"

#include <cstdint>

#include "base/utf8.h"

namespace quarlo {
namespace {

// The code points in the switch and U+2000 through U+200A count as space. U+FFFD never does, which
// is what stops trimming at undecodable bytes.
bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// One character at s[i] and its length; a byte that does not start a valid
// sequence is U+FFFD of length 1, so no disguised byte ever counts as space.
size_t Decode(std::string_view s, size_t i, char32_t& r) {
  size_t n = DecodeRune(s, i, r);
  if (n != 0) return n;
  r = 0xFFFD;
  return 1;
}

// Length of the last UTF-8 sequence ending at `end` if it is white space.
size_t TrailingSpace(std::string_view s, size_t end) {
  // Walks back over at most three continuation bytes to the lead byte. For "a\xE2\x80\xA8" with
  // end 4 it reaches start 1 at n 3, decodes U+2028 of length 3 and returns 3.
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    size_t start = end - n;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    char32_t r;
    // The decoded length must equal n, so a valid sequence that stops short of `end` counts as not
    // space.
    return Decode(s, start, r) == n && IsSpaceRune(r) ? n : 0;
  }
  return 0;
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t r;
    size_t n = Decode(s, begin, r);
    if (!IsSpaceRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = TrailingSpace(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// An empty needle always matches, since find of an empty string returns 0.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLowerASCII(haystack).find(ToLowerASCII(needle)) != std::string::npos;
}

// substr clamps to the size of s, so a prefix longer than s compares unequal instead of throwing.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator yields s as one element. Otherwise "a,,b" split on "," gives "a", "", "b",
  // and an empty s gives one empty string.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace quarlo
