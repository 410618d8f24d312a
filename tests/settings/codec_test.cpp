// The stored files' encodings: the JSON layout and base64.
#include <gtest/gtest.h>

#include <vector>

#include "settings/base64.h"
#include "settings/json_io.h"

namespace quarlo::settings {
namespace {

TEST(JSONLayout, IndentsLikeTheStoredFiles) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["b"] = 1;
  j["a"] = nlohmann::ordered_json::object();
  j["empty_obj"] = nlohmann::ordered_json::object();
  j["empty_list"] = nlohmann::ordered_json::array();
  j["list"] = {"x", true, -3};
  j["a"]["inner"] = false;
  EXPECT_EQ(encodeIndented(j),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": {\n"
            "    \"inner\": false\n"
            "  },\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    true,\n"
            "    -3\n"
            "  ]\n"
            "}");
}

TEST(JSONLayout, EscapesStringsHTMLSafe) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600", "\"\u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad\xff\xc0\xaf" "end", R"("bad\ufffd\ufffd\ufffdend")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeIndented(nlohmann::ordered_json(c.in)), c.want) << c.in;
  }
}

TEST(Base64, EncodesAndDecodesStandardPadded) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encodeBase64(plain), encoded);
    auto decoded = decodeBase64(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, plain);
  }
  EXPECT_EQ(decodeBase64("Zm9v\r\nYmFy\n").value_or("?"), "foobar");
}

TEST(Base64, RejectsMalformedTextNamingTheByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"Zm9v_-", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, want] : cases) {
    auto decoded = decodeBase64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().Text(), want) << text;
  }
}

}  // namespace
}  // namespace quarlo::settings
