/*
 * Converts between bytes and padded standard base64. Encoding packs each 3 input bytes into a
 * 24-bit value and emits four 6-bit symbols, padding a final 1 or 2 bytes with "==" or "=".
 * Decoding reads four-symbol quanta through a 256-entry table, skips CR and LF, and accepts
 * padding only as the last symbols of the input.
 */
#include "settings/base64.h"

#include <array>

namespace quarlo::settings {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet characters, which map to their index, so one lookup
// both validates and decodes a symbol.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

Error IllegalAt(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // Example: the byte 77 gives v = 77<<16. v>>18 is 19 ('T') and v>>12&63 is 16 ('Q'), so "M"
    // encodes as "TQ==".
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  auto skipNewlines = [&] {
    while (si < text.size() && (text[si] == '\r' || text[si] == '\n')) ++si;
  };
  while (true) {
    // One quantum of up to four symbols.
    uint32_t acc = 0;
    int j = 0;
    size_t quantumStart = si;
    bool padded = false;
    for (; j < 4; ++j) {
      skipNewlines();
      // Input that ends at a quantum boundary ends decoding. Input that ends mid-quantum, as in
      // "TQ" with no padding, fails at the quantum's first symbol.
      if (si == text.size()) {
        if (j == 0) return out;
        return Fail(IllegalAt(quantumStart));
      }
      if (j == 0) quantumStart = si;
      unsigned char c = static_cast<unsigned char>(text[si++]);
      if (c == '=') {
        if (j < 2) return Fail(IllegalAt(si - 1));
        if (j == 2) {
          // "xx==": the second '=' must follow.
          skipNewlines();
          if (si == text.size()) return Fail(IllegalAt(text.size()));
          if (text[si] != '=') return Fail(IllegalAt(si - 1));
          ++si;
        }
        skipNewlines();
        if (si < text.size()) return Fail(IllegalAt(si));
        padded = true;
        break;
      }
      if (kDecode[c] < 0) return Fail(IllegalAt(si - 1));
      acc = acc << 6 | static_cast<uint32_t>(kDecode[c]);
    }
    if (!padded) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      continue;
    }
    // Two symbols before '=' carry 12 bits, and the top 8 of them form one byte: "TQ==" gives acc
    // = 19<<6|16 = 1232, and 1232>>4 = 77. Three symbols carry 18 bits and yield two bytes.
    if (j == 2) {
      out += static_cast<char>(acc >> 4 & 0xFF);
    } else {
      out += static_cast<char>(acc >> 10 & 0xFF);
      out += static_cast<char>(acc >> 2 & 0xFF);
    }
    return out;
  }
}

}  // namespace quarlo::settings
