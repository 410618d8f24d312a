#include "vpn/singbox/engine_json.h"

#include <gtest/gtest.h>

namespace quarlo::vpn::singbox {
namespace {

TEST(CanonicalJSON, EscapesStringsTheWayGoDoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"back\\slash\n\r\t\b\f", R"("back\\slash\n\r\t\b\f")"},
      {std::string("nul\0\x01\x1f\x7f", 7), R"("nul\u0000\u0001\u001f)" "\x7f\""},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80/'", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80/'\""},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
      {"\xE6\x97", R"("\ufffd\ufffd")"},              // cut short
  };
  // Streaming the expected text labels whichever case fails.
  for (const Case& c : cases) EXPECT_EQ(quoteJSONString(c.in), c.want) << c.want;
}

TEST(CanonicalJSON, CompactWithKeysInByteOrder) {
  nlohmann::json doc = {
      {"b", 1400},
      {"a", nlohmann::json::array({true, false, nullptr, -5, size_t{443}})},
      {"B", {{"z&", "x"}, {"Host", ""}}},
      {"empty", nlohmann::json::object()},
      {"list", nlohmann::json::array()},
  };
  // Byte order puts "B" before "a", the nested key "z&" is escaped like any other string, and an
  // empty object and an empty array stay as {} and [].
  EXPECT_EQ(encodeCanonicalJSON(doc),
            R"({"B":{"Host":"","z\u0026":"x"},"a":[true,false,null,-5,443],"b":1400,"empty":{},"list":[]})");
}

}  // namespace
}  // namespace quarlo::vpn::singbox
