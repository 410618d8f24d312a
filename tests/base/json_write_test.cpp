/*
 * Checks the JSON writer: strings escaped in HTML-safe form with invalid UTF-8 repaired, compact
 * output with keys in byte order, and indented output that keeps insertion order.
 */
#include "base/json_write.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlo {
namespace {

// Quotes and escapes `s` on its own, the same escaping both layouts use.
std::string JsonQuoted(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(JSONWrite, EscapesStringsTheWayGoDoesHTMLSafe) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"q\"b\\s/'", R"("q\"b\\s/'")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"back\\slash\n\r\t\b\f", R"("back\\slash\n\r\t\b\f")"},
      {std::string("nul\0\x01\x1f\x7f", 7), R"("nul\u0000\u0001\u001f)" "\x7f\""},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      {"\u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600", "\"\u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600\""},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong
      {"bad\xff\xc0\xaf" "end", R"("bad\ufffd\ufffd\ufffdend")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // an encoded surrogate
      {"\xE6\x97", R"("\ufffd\ufffd")"},              // cut short
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonQuoted(c.in), c.want) << c.want;
    // Values and keys go through the same escaping in both layouts.
    EXPECT_EQ(WriteJSON(nlohmann::ordered_json(c.in), 2), c.want) << c.want;
    // A key goes through the same escaping as a value.
    EXPECT_EQ(WriteJSON(nlohmann::json{{c.in, 1}}), "{" + c.want + ":1}") << c.want;
  }
}

TEST(JSONWrite, CompactWithKeysInByteOrder) {
  nlohmann::json doc = {
      {"b", 1400},
      {"a", nlohmann::json::array({true, false, nullptr, -5, size_t{443}})},
      {"B", {{"z&", "x"}, {"Host", ""}}},
      {"empty", nlohmann::json::object()},
      {"list", nlohmann::json::array()},
  };
  // Uppercase B sorts before lowercase a, and empty containers print as {} and [].
  EXPECT_EQ(WriteJSON(doc),
            R"({"B":{"Host":"","z\u0026":"x"},"a":[true,false,null,-5,443],"b":1400,"empty":{},"list":[]})");
}

// Any width; the stored files' two-space form is proven with their own tests.
TEST(JSONWrite, IndentedInInsertionOrder) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["z"] = nlohmann::ordered_json::array({1, nlohmann::ordered_json::object(), nlohmann::ordered_json::array()});
  doc["a"] = {{"k", nullptr}};
  // With width 3 the indent follows the argument, and empty containers stay on one line.
  EXPECT_EQ(WriteJSON(doc, 3),
            "{\n"
            "   \"z\": [\n"
            "      1,\n"
            "      {},\n"
            "      []\n"
            "   ],\n"
            "   \"a\": {\n"
            "      \"k\": null\n"
            "   }\n"
            "}");
}

}  // namespace
}  // namespace quarlo
