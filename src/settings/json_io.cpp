/*
 * Wraps the nlohmann JSON library with the parsing and typed reading used by the settings files.
 * ParseJSONText applies the shared text limits before parsing and turns library exceptions into
 * errors. The Read functions look a key up through Member, treat a missing or null value as absent
 * and leave the output untouched. They report a wrong type in one message format built by
 * TypeError.
 */
#include "settings/json_io.h"

#include <limits>

#include "base/json.h"
#include "base/json_write.h"

namespace quarlo::settings {

std::string EncodeIndented(const nlohmann::ordered_json& value) { return WriteJSON(value, 2); }

Result<nlohmann::json> ParseJSONText(std::string_view text) {
  // The shared reader's limits first (nesting, raw NUL), with their own
  // words; the syntax error texts stay the JSON reader's.
  if (Error err = CheckJSONText(text)) return Fail(err);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

namespace {

// With where "proxy", key "port" and a string value, this reads "json: cannot unmarshal string
// into proxy.port of type int". An empty where drops the dot.
Error TypeError(const nlohmann::json& value, std::string_view where, std::string_view key, std::string_view want) {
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

Error ExpectObject(const nlohmann::json& value, std::string_view where) {
  // Null passes, so a document that is just null reads as an empty record.
  if (value.is_null() || value.is_object()) return Error();
  return TypeError(value, where, "", "object");
}

const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key) {
  // A static null stands for non-objects and missing keys, so the returned reference stays valid
  // after the call.
  static const nlohmann::json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

Error ReadBool(const nlohmann::json& obj, std::string_view where, std::string_view key, bool& out) {
  const auto& v = Member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return TypeError(v, where, key, "bool");
  out = v.get<bool>();
  return Error();
}

Error ReadInt(const nlohmann::json& obj, std::string_view where, std::string_view key, int& out) {
  const auto& v = Member(obj, key);
  if (v.is_null()) return Error();
  // Floats fail here even when whole, and 3000000000 fails because it is out of int range.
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
  return TypeError(v, where, key, "int");
}

Error ReadString(const nlohmann::json& obj, std::string_view where, std::string_view key, std::string& out) {
  const auto& v = Member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, where, key, "string");
  out = v.get<std::string>();
  return Error();
}

Error ReadStringList(const nlohmann::json& obj, std::string_view where, std::string_view key,
                     std::vector<std::string>& out) {
  const auto& v = Member(obj, key);
  if (v.is_null()) return Error();
  if (!v.is_array()) return TypeError(v, where, key, "[]string");
  // The list is built aside and moved in only on success, so a bad element leaves out unchanged.
  // Null elements become empty strings.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& element : v) {
    if (element.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!element.is_string()) return TypeError(element, where, key, "string");
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
  return Error();
}

}  // namespace quarlo::settings
