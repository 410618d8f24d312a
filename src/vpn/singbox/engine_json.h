// The engine configuration is compared byte for byte between starts, so it
// is written in one canonical form: compact, object keys in byte order,
// integers as integers, and strings escaped the way Go's encoding/json does
// (including its HTML-safe escapes of "<", ">", "&", U+2028 and U+2029).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarlo::vpn::singbox {

// Objects of nlohmann::json are std::maps, so their keys already come out in
// byte order. Invalid UTF-8 in a string is written as \ufffd.
std::string encodeCanonicalJSON(const nlohmann::json& value);

// `s` as a quoted JSON string in the same escaping.
std::string quoteJSONString(std::string_view s);

}  // namespace quarlo::vpn::singbox
