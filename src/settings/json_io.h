// The stored files' JSON: written with base/json_write.h's escaping, members
// in insertion order, two spaces a level; files written by earlier versions
// of the program use exactly this form.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarlo::settings {

std::string EncodeIndented(const nlohmann::ordered_json& value);

// Reading stored files into zero-initialised records: a missing key or a null
// leaves the field as it is, unknown keys are ignored, and a value of another
// type is an error (the whole file is then ignored by its caller). `where`
// names the object in error texts ("" for the top level).
Result<nlohmann::json> ParseJSONText(std::string_view text);
// Null or an object; anything else is an error.
Error ExpectObject(const nlohmann::json& value, std::string_view where);
// The member `key` of `obj`, or null when it is absent.
const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key);
Error ReadBool(const nlohmann::json& obj, std::string_view where, std::string_view key, bool& out);
Error ReadInt(const nlohmann::json& obj, std::string_view where, std::string_view key, int& out);
Error ReadString(const nlohmann::json& obj, std::string_view where, std::string_view key, std::string& out);
Error ReadStringList(const nlohmann::json& obj, std::string_view where, std::string_view key,
                     std::vector<std::string>& out);

}  // namespace quarlo::settings
