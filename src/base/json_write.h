// JSON as this program writes it, for the engine's configuration and the
// stored files alike. Strings are escaped the way Go's encoding/json does,
// HTML-safe: "<", ">" and "&" as \u003c, \u003e, \u0026; U+2028 and U+2029
// escaped; each byte that is not part of valid UTF-8 written as \ufffd.
// Members keep the value's own order (byte order for nlohmann::json,
// insertion order for ordered_json); integers stay integers; no trailing
// newline. Files and configurations written earlier use exactly this form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarlo {

// `s` as a quoted JSON string, appended to `out`.
void AppendJSONString(std::string& out, std::string_view s);

// indent 0: compact ({"a":[1,2]}). Otherwise one member or element a line,
// `indent` spaces a level, "key": value, and empty containers as {} and [].
std::string WriteJSON(const nlohmann::json& value, int indent = 0);
std::string WriteJSON(const nlohmann::ordered_json& value, int indent = 0);

}  // namespace quarlo
