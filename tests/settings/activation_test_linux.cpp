// A payload sealed under another key: a file copied from another machine, or
// left behind after the key was replaced.
#include <gtest/gtest.h>

#include "settings/activation.h"
#include "settings/store_fixture.h"

namespace quarlo::settings {
namespace {

using testing::TempConfig;

TEST(ActivationStorePosix, PayloadUnderAnotherKeyIsAnUnprotectError) {
  TempConfig theirs, mine;
  ASSERT_FALSE(SaveActivation(ActivationData{.VLESSURI = "vless://u@h:1", .Token = "t"}, theirs.Options()));
  mine.Write("activation.json", theirs.Read("activation.json"));
  ASSERT_FALSE(SaveActivation(ActivationData{.Token = "mine"}, mine.Options()));  // makes my key
  mine.Write("activation.json", theirs.Read("activation.json"));

  auto loaded = LoadActivation(mine.Options());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "unprotect activation payload: message authentication failed");
}

TEST(ActivationStorePosix, KeyFileLivesInTheProgramFolder) {
  TempConfig cfg;
  ASSERT_FALSE(SaveActivation(ActivationData{.Token = "t"}, cfg.Options()));
  EXPECT_TRUE(cfg.Exists(std::string(platform::kDataProtectionKeyFile)));
}

}  // namespace
}  // namespace quarlo::settings
