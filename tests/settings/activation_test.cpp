/*
 * Tests the activation store. SaveActivation writes activation.json as an envelope holding a
 * version and a base64 "protected" payload. LoadActivation reads that envelope or a plain JSON
 * record. ClearActivation removes the file together with its temporary. TempConfig gives each test
 * its own folder and key. Loading rewrites a plain record that connects into the protected form.
 * The failure cases here leave the file as it was.
 */
#include "settings/activation.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "settings/base64.h"
#include "settings/json_io.h"
#include "settings/store_fixture.h"

namespace quarlo::settings {
namespace {

using testing::TempConfig;

// Every member is filled, and the server name holds < and >, which the stored JSON escapes.
ActivationData Full() {
  ActivationData a;
  a.VLESSURI = "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge.example.net:443?pbk=k&security=reality&type=tcp";
  a.SubscriptionURIs = {a.VLESSURI, "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@backup.example.net:8443?type=ws"};
  a.ServerName = "Amsterdam <1>";
  a.Region = "NL";
  a.DeviceID = "device-7";
  a.BaseURL = "https://api.example.net";
  a.Token = "tok_9f8e7d6c5b4a";
  return a;
}

// The envelope's fields, read back from the file.
struct StoredEnvelope {
  int version = 0;
  std::string protectedText;
};
// Returns a zero version and empty text when the file is not a JSON object.
StoredEnvelope ReadEnvelope(const TempConfig& cfg) {
  auto j = ParseJSONText(cfg.Read("activation.json"));
  StoredEnvelope e;
  if (!j || !j->is_object()) return e;
  e.version = j->value("version", 0);
  e.protectedText = j->value("protected", "");
  return e;
}

// Builds the text by concatenation, not JSON encoding, so callers pass escapes such as "\\t"
// exactly as they should appear in the file.
std::string EnvelopeWith(int version, const std::string& protectedText) {
  return "{\n  \"version\": " + std::to_string(version) + ",\n  \"protected\": \"" + protectedText + "\"\n}";
}

TEST(ActivationData, IsEmptyCountsOnlyWhatConnects) {
  struct Case {
    std::string name;
    ActivationData a{};
    bool want = false;
  };
  // Only a link, a subscription, a device id or a token makes a record non-empty. Even one empty
  // subscription string counts, while names, region and base URL alone do not.
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"names and base URL only", {.ServerName = "s", .Region = "r", .BaseURL = "https://x"}, true},
      {"link", {.VLESSURI = "vless://a@b:1"}},
      {"subscription", {.SubscriptionURIs = {""}}},
      {"device id", {.DeviceID = "d"}},
      {"token", {.Token = "t"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.IsEmpty(), c.want) << c.name;
}

TEST(ActivationStore, SaveThenLoadGivesTheSameRecord) {
  TempConfig cfg;
  ASSERT_FALSE(SaveActivation(Full(), cfg.Options()));
  auto loaded = LoadActivation(cfg.Options());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, Full());
  // The temporary file used for the atomic write is gone after a successful save.
  EXPECT_FALSE(cfg.Exists("activation.json.tmp"));
}

TEST(ActivationStore, FileIsAnEnvelopeWithoutSecretsInTheClear) {
  TempConfig cfg;
  ASSERT_FALSE(SaveActivation(Full(), cfg.Options()));
  std::string file = cfg.Read("activation.json");
  // The exact layout: two-space indent, version 2, and a payload of base64 letters with optional
  // padding.
  EXPECT_TRUE(std::regex_match(file, std::regex("\\{\n  \"version\": 2,\n  \"protected\": \"[A-Za-z0-9+/]+=*\"\n\\}")))
      << file;
  // The token, the user part and host of the link, and the device id must not appear in the file.
  for (const std::string& secret : {Full().Token, std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                                    std::string("edge.example.net"), Full().DeviceID}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << "found in the clear: " << secret;
  }
}

TEST(ActivationStore, PayloadOmitsEmptyMembersInTheStoredLayout) {
  TempConfig cfg;
  ActivationData a = Full();
  a.SubscriptionURIs.clear();
  a.Region.clear();
  ASSERT_FALSE(SaveActivation(a, cfg.Options()));

  auto payload = unprotectActivationPayload(ReadEnvelope(cfg).protectedText, cfg.Options());
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ(*payload,
            "{\n"
            "  \"vless_uri\": \"vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge.example.net:443?pbk=k\\u0026"
            "security=reality\\u0026type=tcp\",\n"
            "  \"server_name\": \"Amsterdam \\u003c1\\u003e\",\n"
            "  \"device_id\": \"device-7\",\n"
            "  \"base_url\": \"https://api.example.net\",\n"
            "  \"token\": \"tok_9f8e7d6c5b4a\"\n"
            "}");

  // A record with only subscriptions stores just that array.
  ASSERT_FALSE(SaveActivation(ActivationData{.SubscriptionURIs = {"a", "b"}}, cfg.Options()));
  payload = unprotectActivationPayload(ReadEnvelope(cfg).protectedText, cfg.Options());
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "{\n  \"subscription_uris\": [\n    \"a\",\n    \"b\"\n  ]\n}");
}

TEST(ActivationStore, NoFileIsNoActivation) {
  TempConfig cfg;
  auto loaded = LoadActivation(cfg.Options());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded->IsEmpty());
  // A missing file is success and gives an empty record.
  EXPECT_EQ(*loaded, ActivationData{});
}

TEST(ActivationStore, PlainFormIsReadAndRewrittenProtected) {
  TempConfig cfg;
  cfg.Write("activation.json",
            "{\n  \"vless_uri\": \"vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@h:443\",\n  \"device_id\": \"dev\"\n}");
  const ActivationData want{.VLESSURI = "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@h:443", .DeviceID = "dev"};

  auto loaded = LoadActivation(cfg.Options());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, want);

  StoredEnvelope env = ReadEnvelope(cfg);
  // Loading the plain file has rewritten it as a version 2 envelope whose payload holds the same
  // members.
  EXPECT_EQ(env.version, 2);
  auto payload = unprotectActivationPayload(env.protectedText, cfg.Options());
  ASSERT_TRUE(payload) << payload.error().Text();
  EXPECT_EQ(*payload,
            "{\n  \"vless_uri\": \"vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@h:443\",\n  \"device_id\": \"dev\"\n}");
  EXPECT_EQ(cfg.Read("activation.json").find("0f1e2d3c"), std::string::npos);
  auto again = LoadActivation(cfg.Options());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, want);
}

TEST(ActivationStore, LoadEdgeCases) {
  // keyHolder owns the key that seals the payload. Each case points its own keyDir there, so the
  // sealed payload can be opened.
  TempConfig keyHolder;
  auto sealed = protectActivationPayload("{\"token\": \"t3\", \"region\": \"DE\"}", keyHolder.Options());
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // Valid base64 that was never sealed, so decoding passes and unprotecting fails.
  const std::string garbageSealed = EncodeBase64("definitely not a sealed payload");

  struct Case {
    std::string name;
    std::string content;
    ActivationData want;
    std::string wantErrPrefix;  // "" for success
  };
  // Versions 2 and 3 are read as envelopes. Version 1, or a blank payload, is read as a plain
  // record with no members. In "not base64!" the failing byte 3 is the space.
  const std::vector<Case> cases = {
      {"plain with only a server name", R"({"server_name": "Paris"})", {.ServerName = "Paris"}, ""},
      {"envelope with a blank payload reads as plain", EnvelopeWith(2, ""), {}, ""},
      {"envelope with a white-space payload reads as plain", EnvelopeWith(2, " \\t "), {}, ""},
      {"envelope version 1 reads as plain", EnvelopeWith(1, *sealed), {}, ""},
      {"envelope version 3 is accepted", EnvelopeWith(3, *sealed), {.Region = "DE", .Token = "t3"}, ""},
      {"payload with surrounding white space", EnvelopeWith(2, "  " + *sealed + "\\n"),
       {.Region = "DE", .Token = "t3"}, ""},
      {"payload not base64", EnvelopeWith(2, "not base64!"), {},
       "decode protected activation payload: illegal base64 data at input byte 3"},
      {"payload not sealed", EnvelopeWith(2, garbageSealed), {}, "unprotect activation payload: "},
      {"not JSON", "vless://abc", {}, "[json.exception"},
      {"plain with a list of numbers", R"({"subscription_uris": [1]})", {}, "json: cannot unmarshal"},
      {"NUL after a plain record", R"({"token": "t1"})" + std::string(1, '\0') + R"({"token": "t2"})", {}, "json: "},
      {"nested too deep", R"({"token": "t1", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {}, "json: "},
  };
  for (const auto& c : cases) {
    TempConfig cfg;
    StoreOptions opts = cfg.Options();
    opts.protection.keyDir = keyHolder.AppDir();  // where `sealed` can be opened
    cfg.Write("activation.json", c.content);
    auto loaded = LoadActivation(opts);
    if (c.wantErrPrefix.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().Text();
      EXPECT_EQ(*loaded, c.want) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().Text().starts_with(c.wantErrPrefix)) << c.name << ": " << loaded.error().Text();
    }
    // No case is a plain record that connects, since a server name alone does not, so every file
    // stays as written.
    EXPECT_EQ(cfg.Read("activation.json"), c.content) << c.name << ": only a plain record that connects is rewritten";
  }
}

TEST(ActivationStore, TamperedPayloadIsAnUnprotectError) {
  TempConfig cfg;
  ASSERT_FALSE(SaveActivation(Full(), cfg.Options()));
  std::string text = ReadEnvelope(cfg).protectedText;
  // One middle character is swapped for another base64 letter, so decoding succeeds but the
  // payload no longer authenticates.
  size_t at = text.size() / 2;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  cfg.Write("activation.json", EnvelopeWith(2, text));

  auto loaded = LoadActivation(cfg.Options());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Text().starts_with("unprotect activation payload: ")) << loaded.error().Text();
}

TEST(ActivationStore, FailedSaveKeepsThePreviousFile) {
  TempConfig cfg;
  ASSERT_FALSE(SaveActivation(Full(), cfg.Options()));
  const std::string before = cfg.Read("activation.json");
  // A folder where the temporary file should go makes the write fail.
  cfg.Write("activation.json.tmp/blocker", "x");
  EXPECT_TRUE(SaveActivation(ActivationData{.Token = "new"}, cfg.Options()));
  EXPECT_EQ(cfg.Read("activation.json"), before);
  auto loaded = LoadActivation(cfg.Options());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, Full());
}

TEST(ActivationStore, ClearRemovesFileAndTemp) {
  TempConfig cfg;
  // An Error that converts to false means success, even when there is nothing to remove.
  EXPECT_FALSE(ClearActivation(cfg.Options())) << "nothing there is success";
  ASSERT_FALSE(SaveActivation(Full(), cfg.Options()));
  // A leftover partial temporary file is removed along with the main file.
  cfg.Write("activation.json.tmp", "partial");
  EXPECT_FALSE(ClearActivation(cfg.Options()));
  EXPECT_FALSE(cfg.Exists("activation.json"));
  EXPECT_FALSE(cfg.Exists("activation.json.tmp"));
  auto loaded = LoadActivation(cfg.Options());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->IsEmpty());
}

}  // namespace
}  // namespace quarlo::settings
