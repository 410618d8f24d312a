/*
 * Checks the guarded JSON parser for both the default and the ordered JSON types. Documents nested
 * deeper than kJSONMaxDepth, documents holding NUL bytes and documents with trailing text are
 * discarded.
 */
#include "base/json.h"

#include <string>

#include <gtest/gtest.h>

namespace quarlo {
namespace {

// Writes `levels` openers followed by as many closers, so the nesting depth equals `levels`.
std::string Nested(int levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(ParseJSON, RefusesWhatTheReaderWouldMisread) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"plain object", R"({"a":[1,{"b":"c"}]})", true},
      {"at the depth limit", Nested(kJSONMaxDepth, '[', ']'), true},
      {"one level too deep", Nested(kJSONMaxDepth + 1, '[', ']'), false},
      {"very deep arrays", Nested(100000, '[', ']'), false},
      {"very deep objects", std::string(100000, '{'), false},
      {"brackets inside strings do not nest", "[\"" + std::string(1000, '[') + "\\\"[\"]", true},
      {"NUL after a valid document", std::string("{\"a\":1}\0garbage", 15), false},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), false},
      {"trailing garbage", R"({"a":1} x)", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!ParseJSON(c.text).is_discarded(), c.accepted);
    EXPECT_EQ(!ParseJSON<nlohmann::ordered_json>(c.text).is_discarded(), c.accepted);
  }
}

// Depth counts containers open at the same time. A thousand siblings, each kJSONMaxDepth deep
// including the outer array, pass. The second argument to CheckJSONText lowers the limit, so five
// nested objects fail at 4.
TEST(ParseJSON, DepthCountsOpenContainersNotTotalOnes) {
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += std::string(i ? "," : "") + Nested(kJSONMaxDepth - 1, '[', ']');
  wide += "]";
  EXPECT_FALSE(CheckJSONText(wide));
  EXPECT_FALSE(ParseJSON(wide).is_discarded());
  EXPECT_TRUE(CheckJSONText(Nested(5, '{', '}'), 4));
}

}  // namespace
}  // namespace quarlo
