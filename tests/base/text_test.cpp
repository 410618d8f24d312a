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

TEST(Text, CaseHelpers) {
  EXPECT_EQ(ToLowerASCII("VLESS://Host\xC3\x89"), "vless://host\xC3\x89");
  EXPECT_TRUE(EqualFoldASCII("X-Device-ID", "x-device-id"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_TRUE(ContainsFold("Address Already In Use", "already in use"));
  EXPECT_FALSE(ContainsFold("abc", "abcd"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
}

}  // namespace
}  // namespace quarlo
