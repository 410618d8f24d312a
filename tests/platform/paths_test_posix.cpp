/*
 * Checks on POSIX how UserConfigDir and TempDir choose a folder from the environment. Each case
 * sets its variables through ScopedEnv. ScopedEnv records the earlier value of every name it
 * touches and restores them when it is destroyed, so no case sees another's settings.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"

namespace quarlo::platform {
namespace {

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // A variable that was unset is saved as nullopt, so the destructor unsets it again rather than
    // leaving it set to an empty string.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    // Restoring in reverse order handles a name set twice: its first saved value, the true
    // original, is put back last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
  // ScopedEnv lives inside the loop body, so both variables are restored before the next case
  // runs.
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto dir = UserConfigDir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    EXPECT_EQ(*dir, c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(PathsPosix, TempDirFollowsTMPDIR) {
  ScopedEnv env;
  env.Set("TMPDIR", "/var/tmp/x/");
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  // Passing nullptr unsets TMPDIR, which leaves only the fixed fallback.
  env.Set("TMPDIR", nullptr);
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace quarlo::platform
