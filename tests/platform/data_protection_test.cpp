/*
 * Checks ProtectData and UnprotectData on every platform: a round trip returns each payload byte
 * for byte, two seals of the same text differ, and flipped, cut, empty or never-sealed input is
 * refused. Each test seals under options whose key folder is inside its own temporary folder.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_util.h"

namespace quarlo::platform {
namespace {

using testing::TempFolder;

DataProtectionOptions OptionsIn(const TempFolder& dir) {
  DataProtectionOptions o;
  o.description = "QuarloVPN Activation";
  o.keyDir = dir.Join("keys");
  o.useSecretService = false;  // never the user's keyring
  return o;
}

TEST(DataProtection, RoundTripsAnyBytes) {
  TempFolder dir;
  auto opts = OptionsIn(dir);
  std::string binary;
  // Covers every byte value, including zero.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // Covers a single byte, JSON with escapes, all byte values and 100000 bytes.
  const std::vector<std::string> payloads = {
      "x",
      "{\n  \"vless_uri\": \"vless://id@host:443?security=reality\\u0026type=tcp\"\n}",
      binary,
      std::string(100000, 'a'),
  };
  for (const auto& plain : payloads) {
    auto sealed = ProtectData(plain, opts);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    if (plain.size() >= 16) {  // shorter ones may turn up in random bytes by chance
      EXPECT_EQ(sealed->find(plain.substr(0, 16)), std::string::npos) << "payload visible in the sealed bytes";
    }
    auto opened = UnprotectData(*sealed, opts);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(DataProtection, EverySealIsFresh) {
  TempFolder dir;
  auto opts = OptionsIn(dir);
  auto a = ProtectData("same secret", opts);
  auto b = ProtectData("same secret", opts);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(DataProtection, RejectsTamperedOrForeignData) {
  TempFolder dir;
  auto opts = OptionsIn(dir);
  auto sealed = ProtectData("token=secret-value", opts);
  ASSERT_TRUE(sealed) << sealed.error().Text();

  std::vector<std::pair<std::string, std::string>> cases;
  // Flips the low bit at the middle and at the last byte; a 60-byte seal, for example, is changed
  // at 30 and at 59.
  for (size_t at : {sealed->size() / 2, sealed->size() - 1}) {
    std::string flipped = *sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    cases.emplace_back("byte " + std::to_string(at) + " flipped", flipped);
  }
  // Drops the last 4 bytes.
  cases.emplace_back("truncated", sealed->substr(0, sealed->size() - 4));
  cases.emplace_back("empty", "");
  cases.emplace_back("garbage", "this was never sealed by anyone");
  for (const auto& [name, data] : cases) {
    auto opened = UnprotectData(data, opts);
    EXPECT_FALSE(opened) << name;
  }
}

}  // namespace
}  // namespace quarlo::platform
