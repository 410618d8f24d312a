/*
 * Checks on POSIX that UserConfigDir follows XDG_CONFIG_HOME and HOME, and that TempDir follows
 * TMPDIR, with each variable set or unset through ScopedEnv.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/scoped_env.h"

namespace quarlo::platform {
namespace {

using testsupport::ScopedEnv;

// A null pointer becomes nullopt, which the cases use to mean that the variable is unset.
std::optional<std::string> OrUnset(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(PathsPosix, UserConfigDirFollowsXDG) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/cfg/root", "/home/u", "/cfg/root"},
      {"/cfg/root/", "/home/u", "/cfg/root"},
      {nullptr, "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {"relative/dir", "/home/u", "/home/u/.config"},  // invalid, ignored
  };
  // A trailing slash is dropped. An unset, empty or relative XDG_CONFIG_HOME falls back to HOME
  // plus "/.config".
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", OrUnset(c.xdg));
    ScopedEnv home("HOME", OrUnset(c.home));
    auto dir = UserConfigDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    EXPECT_EQ(*dir, c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(PathsPosix, TempDirFollowsTMPDIR) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/x/");
    EXPECT_EQ(TempDir(), "/var/tmp/x");
  }
  // Once the inner scope has ended, TMPDIR is unset here and TempDir falls back to "/tmp".
  ScopedEnv tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace quarlo::platform
