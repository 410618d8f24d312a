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

// Unicode simple case folding (one code point to one code point, as in the
// Unicode Character Database's CaseFolding.txt): "Ёлка", "ЁЛКА" and "ёлка"
// fold alike, as do "Σ", "σ" and "ς". Bytes that are not UTF-8 stay as they
// are. For matching and ordering without regard to case.
char32_t FoldRune(char32_t r);
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Orders by the folded texts' code points.
bool LessFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quarlo
