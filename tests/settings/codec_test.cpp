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
  j["list"] = {"x<&\xff", true, -3};  // escaped as every file this program writes
  j["a"]["inner"] = false;
  EXPECT_EQ(EncodeIndented(j),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": {\n"
            "    \"inner\": false\n"
            "  },\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"list\": [\n"
            "    \"x\\u003c\\u0026\\ufffd\",\n"
            "    true,\n"
            "    -3\n"
            "  ]\n"
            "}");
}

// Standard padded alphabet: one byte gives two '=' and two bytes give one. The last vector uses
// '+' and '/'.
TEST(Base64, EncodesAndDecodesStandardPadded) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(EncodeBase64(plain), encoded);
    auto decoded = DecodeBase64(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, plain);
  }
  // CR and LF between groups are skipped when decoding.
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy\n").value_or("?"), "foobar");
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
  // The offset names the first byte decoding cannot accept. For "Zm9vY" it is 4, where the
  // incomplete last group starts. For "Zg==Zg==" it is also 4, the data after the padding. The
  // URL-safe "_" and "-" count as illegal.
  for (const auto& [text, want] : cases) {
    auto decoded = DecodeBase64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().Text(), want) << text;
  }
}

}  // namespace
}  // namespace quarlo::settings
