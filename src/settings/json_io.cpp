#include "settings/json_io.h"

#include <limits>

#include "base/json.h"
#include "base/utf8.h"

namespace quarlo::settings {
namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t len = DecodeRune(s, i, rune);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const nlohmann::ordered_json& v, int depth) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        writeString(out, key);
        out += ": ";
        writeValue(out, member, depth + 1);
      }
      newline(out, depth);
      out += '}';
      return;
    }
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        newline(out, depth + 1);
        writeValue(out, element, depth + 1);
      }
      newline(out, depth);
      out += ']';
      return;
    }
    case value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    default:
      // The stored records hold no floats; null covers the rest.
      out += v.is_number_float() ? v.dump() : "null";
      return;
  }
}

}  // namespace

std::string encodeIndented(const nlohmann::ordered_json& value) {
  std::string out;
  writeValue(out, value, 0);
  return out;
}

Result<nlohmann::json> parseJSON(std::string_view text) {
  // The shared reader's limits first (nesting, raw NUL), with their own
  // words; the syntax error texts stay the JSON reader's.
  if (Error err = CheckJSONText(text)) return fail(err);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

namespace {

Error typeError(const nlohmann::json& value, std::string_view where, std::string_view key, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text += value.type_name();
  text += " into ";
  text += where;
  if (!where.empty() && !key.empty()) text += '.';
  text += key;
  text += " of type ";
  text += want;
  return Error(std::move(text));
}

}  // namespace

Error expectObject(const nlohmann::json& value, std::string_view where) {
  if (value.is_null() || value.is_object()) return Error();
  return typeError(value, where, "", "object");
}

const nlohmann::json& member(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

Error readBool(const nlohmann::json& obj, std::string_view where, std::string_view key, bool& out) {
  const auto& v = member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return typeError(v, where, key, "bool");
  out = v.get<bool>();
  return Error();
}

Error readInt(const nlohmann::json& obj, std::string_view where, std::string_view key, int& out) {
  const auto& v = member(obj, key);
  if (v.is_null()) return Error();
  if (v.is_number_integer()) {
    // Unsigned values above the signed range land here too; both are checked.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        out = static_cast<int>(u);
        return Error();
      }
    } else {
      auto i = v.get<int64_t>();
      if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
        out = static_cast<int>(i);
        return Error();
      }
    }
  }
  return typeError(v, where, key, "int");
}

Error readString(const nlohmann::json& obj, std::string_view where, std::string_view key, std::string& out) {
  const auto& v = member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_string()) return typeError(v, where, key, "string");
  out = v.get<std::string>();
  return Error();
}

Error readStringList(const nlohmann::json& obj, std::string_view where, std::string_view key,
                     std::vector<std::string>& out) {
  const auto& v = member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_array()) return typeError(v, where, key, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& element : v) {
    if (element.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!element.is_string()) return typeError(element, where, key, "string");
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
  return Error();
}

}  // namespace quarlo::settings
