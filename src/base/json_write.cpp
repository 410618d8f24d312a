/*
 * Serialises nlohmann values by hand, recursing over containers, so json and ordered_json come out
 * in the same byte form. Each string goes through AppendJSONString, which escapes ASCII byte by
 * byte and copies whole valid UTF-8 sequences.
 */
#include "base/json_write.h"

#include <cstdint>

#include "base/utf8.h"

namespace quarlo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Before each member or element, and before a container's closing bracket;
// nothing in the compact form.
void Newline(std::string& out, int indent, int depth) {
  if (indent == 0) return;
  out += '\n';
  // With indent 2, a member at depth 1 gets 2 spaces and the top level's closing bracket gets
  // none.
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class Json>
void AppendValue(std::string& out, const Json& v, int indent, int depth) {
  using T = typename Json::value_t;
  switch (v.type()) {
    case T::object:
    case T::array: {
      const bool object = v.is_object();
      out += object ? '{' : '[';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        Newline(out, indent, depth + 1);
        if (object) {
          AppendJSONString(out, it.key());
          out += indent == 0 ? ":" : ": ";
        }
        AppendValue(out, *it, indent, depth + 1);
      }
      // Only non-empty containers get a newline before the closer, so empty ones print as {} and
      // [] at any indent.
      if (!first) Newline(out, indent, depth);
      out += object ? '}' : ']';
      return;
    }
    case T::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    // Integers go through to_string, so they never take an exponent or a decimal point.
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case T::number_float:
      // Nothing we write is fractional; keep any float readable anyway.
      out += v.dump();
      return;
    case T::null:
    case T::discarded:
    case T::binary:
      // These kinds have no JSON form here and are written as null.
      out += "null";
      return;
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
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
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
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
      AppendUnicodeEscape(out, cp);
    } else {
      // Valid multi-byte sequences are copied as they stand rather than escaped.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string WriteJSON(const nlohmann::json& value, int indent) {
  std::string out;
  AppendValue(out, value, indent, 0);
  return out;
}

std::string WriteJSON(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  AppendValue(out, value, indent, 0);
  return out;
}

}  // namespace quarlo
