/*
 * Serializes an nlohmann::json value into the canonical byte form by recursive descent.
 * appendValue walks objects, arrays and scalars, and every key and string goes through
 * appendString, which escapes ASCII case by case and copies valid UTF-8 runes unchanged. Both
 * public entry points start from an empty buffer, so the output depends only on the input value.
 */
#include "vpn/singbox/engine_json.h"

#include <cstdint>

#include "base/utf8.h"

namespace quarlo::vpn::singbox {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, cp);
    } else {
      // Valid runes keep their original bytes rather than being re-encoded.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendValue(out, item);
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item);
      }
      out += ']';
      return;
    }
    case T::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case T::number_float:
      // Nothing we write is fractional; keep any float readable anyway.
      out += v.dump();
      return;
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
  }
}

}  // namespace

std::string encodeCanonicalJSON(const nlohmann::json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string quoteJSONString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

}  // namespace quarlo::vpn::singbox
