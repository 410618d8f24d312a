/*
 * Parses textual IP literals into 16 bytes. Text without a colon goes to the IPv4 reader and is
 * stored behind the IPv4-mapped prefix; anything else goes to the IPv6 reader. That reader fills
 * groups left to right, then moves the groups after "::" to the end and zeroes the gap. IsLoopback
 * then reads the 16 bytes alone.
 */
#include "authlink/ip_literal.h"

namespace quarlo::authlink {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked digit by digit, so a long digit run stops before the value can overflow; "256"
      // fails on its third digit.
      if (value > 255) return std::nullopt;
      ++i;
    }
    size_t digits = i - start;
    // "01" is refused: it reads as octal to some parsers.
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[field] = static_cast<uint8_t>(value);
  }
  // Trailing text fails: "1.2.3.4.5" leaves ".5" unread.
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return ip;
  }
  int n = 0;  // bytes filled
  while (n < 16) {
    size_t start = i;
    int value = 0;
    // At most four hex digits are read; the check after the loop rejects a fifth.
    while (i < s.size() && HexValue(s[i]) >= 0 && i - start < 4) {
      value = value * 16 + HexValue(s[i]);
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && HexValue(s[i]) >= 0) return std::nullopt;  // more than 4 digits

    // An embedded IPv4 tail ("::ffff:1.2.3.4").
    if (i < s.size() && s[i] == '.') {
      // The four IPv4 bytes must still fit, so n may be at most 12. The tail is re-read from the
      // group's start, because its digits were just read as hex.
      if (n > 12) return std::nullopt;
      auto v4 = ParseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[n + k] = (*v4)[k];
      n += 4;
      i = s.size();
      break;
    }

    ip[n] = static_cast<uint8_t>(value >> 8);
    ip[n + 1] = static_cast<uint8_t>(value);
    n += 2;

    if (i == s.size()) break;
    // A single trailing colon, as in "1::2:", is rejected.
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      // ellipsis records how many bytes came before "::".
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;

  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    int shift = 16 - n;
    // Example "1::2": bytes 0-1 and 2-3 are filled, ellipsis 2, n 4; shift 12 moves bytes 2-3 to
    // 14-15, then bytes 2 to 13 are zeroed.
    for (int k = n - 1; k >= ellipsis; --k) ip[k + shift] = ip[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) ip[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

bool IPLiteral::IsLoopback() const {
  bool mapped = true;
  for (size_t k = 0; k < kV4InV6Prefix.size(); ++k) mapped = mapped && bytes[k] == kV4InV6Prefix[k];
  if (mapped) return bytes[12] == 127;
  // Otherwise only ::1 counts: fifteen zero bytes, then 1.
  for (size_t k = 0; k < 15; ++k) {
    if (bytes[k] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IPLiteral> ParseIPLiteral(std::string_view s) {
  IPLiteral out;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = ParseIPv4(s);
    if (!v4) return std::nullopt;
    for (size_t k = 0; k < kV4InV6Prefix.size(); ++k) out.bytes[k] = kV4InV6Prefix[k];
    for (int k = 0; k < 4; ++k) out.bytes[12 + k] = (*v4)[k];
    return out;
  }
  auto v6 = ParseIPv6(s);
  if (!v6) return std::nullopt;
  out.bytes = *v6;
  return out;
}

}  // namespace quarlo::authlink
