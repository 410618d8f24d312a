#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlo {
namespace {

// Every edge of the valid ranges on both sides, and each way a sequence can
// be a disguise: overlong, a surrogate, beyond U+10FFFF, cut short.
TEST(UTF8, DecodeRuneIsStrict) {
  struct Case {
    std::string in;
    size_t len;  // 0: not a character
    char32_t rune;
  } cases[] = {
      {"A", 1, U'A'},
      {std::string(1, '\0'), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},                  // the smallest two-byte form
      {"\xDF\xBF", 2, 0x7FF},
      {"\xD0\x9F", 2, 0x41F},                 // Cyrillic Pe
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},            // just below the surrogates
      {"\xEE\x80\x80", 3, 0xE000},            // just above them
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xE2\x80\xA8tail", 3, 0x2028},        // only the first character is read
      // Overlong forms.
      {"\xC0\xA0", 0, 0},                      // a blank in two bytes
      {"\xC1\xBF", 0, 0},
      {"\xE0\x80\xA0", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},                  // U+07FF in three bytes
      {"\xF0\x80\x80\xA0", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},              // U+FFFF in four bytes
      // Surrogates.
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xF8\x88\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      // A continuation byte alone, or in place of a lead byte.
      {"\x80", 0, 0},
      {"\xBF\x41", 0, 0},
      // Cut short: at the end of the text, or by a byte that does not continue.
      {"\xC2", 0, 0},
      {"\xE3\x80", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC2\x41", 0, 0},
      {"\xE3\x80\x41", 0, 0},
      {"\xF0\x9F\x98\xC2\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t r = 0xDEAD;
    size_t n = DecodeRune(c.in, 0, r);
    EXPECT_EQ(n, c.len) << ::testing::PrintToString(c.in);
    if (c.len != 0 && n == c.len) {
      EXPECT_EQ(r, c.rune) << ::testing::PrintToString(c.in);
    }
  }
}

// The offset is honoured and the end of the view is the end of the text:
// a sequence that continues only past the view is cut short.
TEST(UTF8, DecodeRuneReadsAtOffsetWithinTheView) {
  std::string text = "x\xD0\x9F\xE2\x82\xAC";
  char32_t r = 0;
  EXPECT_EQ(DecodeRune(text, 1, r), 2u);
  EXPECT_EQ(r, 0x41Fu);
  EXPECT_EQ(DecodeRune(text, 3, r), 3u);
  EXPECT_EQ(r, 0x20ACu);
  EXPECT_EQ(DecodeRune(std::string_view(text).substr(0, 5), 3, r), 0u);
  EXPECT_EQ(DecodeRune(text, 2, r), 0u);  // inside a sequence
}

}  // namespace
}  // namespace quarlo
