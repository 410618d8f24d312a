#include "base/text.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(Text, TrimSpaceUnicode) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // NBSP, ideographic space
      {"\xE2\x80\xA8y\xE2\x80\x89", "y"},      // line separator, thin space
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic is kept
      {" \xFF ", "\xFF"},                      // bad bytes are not space
      {"\xC2\xA0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(IsBlank(" \t\xC2\x85 "));
}

// Only valid UTF-8 counts as space (RFC 3629): an overlong form of a blank
// or a separator is a disguise, and a surrogate is no character at all. Both
// stay in the text, so a value such as "<C0 A0>tls" is refused as what it
// is rather than read as "tls".
TEST(Text, TrimSpaceTakesOnlyValidUTF8ForSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\xC0\xA0tls", "\xC0\xA0tls"},                  // U+0020 in two bytes
      {"ws\xC0\xA0", "ws\xC0\xA0"},
      {"\xC0\x89x\xC0\x8A", "\xC0\x89x\xC0\x8A"},      // tab, line feed
      {"\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},  // U+0020 in three bytes
      {"\xE0\x82\xA0x", "\xE0\x82\xA0x"},              // U+00A0 in three bytes
      {"x\xF0\x80\x80\xA0", "x\xF0\x80\x80\xA0"},      // U+0020 in four bytes
      {"\xF0\x82\x80\xA8x\xF0\x82\x80\xA8", "\xF0\x82\x80\xA8x\xF0\x82\x80\xA8"},  // U+2028 in four
      {"\xC0\xA0", "\xC0\xA0"},
      // Around them, real space still goes.
      {" \xC0\xA0x\xE0\x80\xA0\xE3\x80\x80", "\xC0\xA0x\xE0\x80\xA0"},
      // Surrogates (CESU-8 halves) and a value above U+10FFFF stay; the
      // blanks beside them go.
      {" \xED\xA0\x80", "\xED\xA0\x80"},
      {"\xED\xBF\xBF ", "\xED\xBF\xBF"},
      {"\t\xED\xA0\x80\xED\xB0\x80\xC2\xA0", "\xED\xA0\x80\xED\xB0\x80"},
      {"\xF4\x90\x80\x80 ", "\xF4\x90\x80\x80"},
      // A cut-off sequence is not space either.
      {"x\xE3\x80", "x\xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
  EXPECT_FALSE(IsBlank("\xC0\xA0"));
  EXPECT_FALSE(IsBlank("\xE0\x80\xA0 \xF0\x80\x80\xA0"));
}

TEST(Text, CaseHelpers) {
  EXPECT_EQ(ToLowerASCII("VLESS://Host\xC3\x89"), "vless://host\xC3\x89");
  EXPECT_TRUE(EqualFoldASCII("X-Device-ID", "x-device-id"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_TRUE(ContainsFold("Address Already In Use", "already in use"));
  EXPECT_FALSE(ContainsFold("abc", "abcd"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

TEST(Text, SimpleCaseFolding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Hello, World", "hello, world"},
      {"МОСКВА Ёлка", "москва ёлка"},          // Cyrillic, Ё outside the А-Я block
      {"ΑΘΗΝΑ Σς", "αθηνα σσ"},                 // final sigma folds with sigma
      {"Ά Έ Ώ", "ά έ ώ"},                       // Greek with tonos
      {"ÉCOLE Øst ÆØÅ", "école øst æøå"},       // Latin-1
      {"ŁÓDŹ ČESKÝ ŐRSÉG", "łódź český őrség"},  // Latin Extended-A
      {"\u212A\u00C5", "k\u00E5"},              // Kelvin sign, Å
      {"\u1E9E", "\u00DF"},                      // capital sharp s: one code point, no "ss"
      {"\u0130", "\u0130"},                      // dotted capital I has no simple folding
      {"\U00010400", "\U00010428"},              // Deseret, four bytes
      {"1 + 2 = 3", "1 + 2 = 3"},
      // Bytes that are not UTF-8 stay as they are; the rest still folds.
      {"A\xFF\xC0\xAF" "B\xED\xA0\x80\xD0", "a\xFF\xC0\xAF" "b\xED\xA0\x80\xD0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;

  EXPECT_TRUE(EqualFold("Юг-1", "юГ-1"));
  EXPECT_TRUE(EqualFold("ΣΟΦΊΑ", "σοφία"));
  EXPECT_FALSE(EqualFold("юг-1", "юг-2"));
  EXPECT_FALSE(EqualFold("e", "é"));  // accents are not case
  EXPECT_TRUE(LessFold("альфа", "Бета"));
  EXPECT_FALSE(LessFold("Бета", "альфа"));
  EXPECT_FALSE(LessFold("ЁЖ", "ёж"));
}

}  // namespace
}  // namespace quarlo
