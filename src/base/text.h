// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Removes leading and trailing Unicode white space (UTF-8).
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Case-insensitive (ASCII) substring test.
bool ContainsFold(std::string_view haystack, std::string_view needle);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quarlo
