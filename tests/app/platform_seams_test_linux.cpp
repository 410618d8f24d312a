/*
 * Checks that HasTunCapabilities reports false for a plain file, fails for a missing path, and
 * reports true once a security.capability attribute has been written to the file.
 */
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_test_util.h"
#include "platform/elevation.h"

namespace quarlo::app {
namespace {

TEST(TunCapabilitiesTest, ReadsTheFilesAttribute) {
  testing::TempFolder dir;
  std::string file = dir.Join("sing-box");
  ASSERT_FALSE(platform::WriteFileAtomic(file, "#!/bin/sh\n"));

  auto none = platform::HasTunCapabilities(file);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(platform::HasTunCapabilities(dir.Join("missing")).has_value());

  // cap_net_admin,cap_net_raw+ep as setcap writes it (revision 2).
  const unsigned char raw[20] = {0x01, 0, 0, 0x02, 0, 0x30, 0, 0};
  // A failed setxattr means this environment cannot grant the attribute, so the positive check is
  // skipped rather than failed.
  if (setxattr(file.c_str(), "security.capability", raw, sizeof raw, 0) != 0) {
    GTEST_SKIP() << "setting file capabilities needs CAP_SETFCAP here";
  }
  auto set = platform::HasTunCapabilities(file);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_TRUE(*set);
}

}  // namespace
}  // namespace quarlo::app
