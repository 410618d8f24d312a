/*
 * Tests path joining, parent directories, the temp and executable paths, UTF-8 conversion of paths
 * and environment values, and the user config directory on the running platform. Calls that return
 * an Error give a false value on success.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

// The platform's own separator, so every expectation holds with '/' on POSIX and '\\' on Windows.
const std::string kSep(1, static_cast<char>(std::filesystem::path::preferred_separator));

TEST(Paths, JoinAndDirName) {
  EXPECT_EQ(JoinPath("a", "b"), "a" + kSep + "b");
  // Only one separator is kept at the join, whether it came from the left or the right part. An
  // empty part yields the other part unchanged.
  EXPECT_EQ(JoinPath("a" + kSep, "b"), "a" + kSep + "b");
  EXPECT_EQ(JoinPath("a", kSep + "b"), "a" + kSep + "b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");

  struct Case {
    std::string path, dir;
  } cases[] = {
      {"a/b/c.json", "a/b"},
      {"a//b", "a"},
      {"/x", "/"},
      {"/", "/"},
      {"name", ""},
      {"", ""},
      {"a" + kSep + "b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
}

TEST(Paths, TempDirAndExecutable) {
  std::string tmp = TempDir();
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUTF8(tmp))) << tmp;
  // Only paths longer than three characters are checked, so a root such as "/" or "C:\\" may keep
  // its separator.
  if (tmp.size() > 3) {
    EXPECT_FALSE(tmp.back() == '/' || tmp.back() == '\\') << tmp;
  }

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  EXPECT_TRUE(PathFromUTF8(*exe).is_absolute()) << *exe;
  EXPECT_TRUE(FileExists(*exe)) << *exe;
  // This only passes while the test binary is named platform_tests.
  EXPECT_EQ(PathToUTF8(PathFromUTF8(*exe).stem()), "platform_tests");
}

TEST(Paths, NonASCIINamesSurviveConversionAndEnvironment) {
  const std::string name = "Пользователь/настройки.json";
  std::filesystem::path p = PathFromUTF8(name);
  // Compared with the compiler's own UTF-8 decoding, not with ours.
  EXPECT_EQ(p, std::filesystem::path(u8"Пользователь/настройки.json"));
  EXPECT_EQ(PathToUTF8(p), name);
  EXPECT_EQ(PathToUTF8(p.filename()), "настройки.json");

  ASSERT_FALSE(Setenv("QUARLO_TEST_PATHS_VAR", "значение 1"));
  EXPECT_EQ(Getenv("QUARLO_TEST_PATHS_VAR"), "значение 1");
  ASSERT_FALSE(Unsetenv("QUARLO_TEST_PATHS_VAR"));
  EXPECT_EQ(Getenv("QUARLO_TEST_PATHS_VAR"), "");
  // Removing a variable that is already absent still succeeds, and an unset variable reads as "".
  EXPECT_FALSE(Unsetenv("QUARLO_TEST_PATHS_VAR"));
}

TEST(Paths, UserConfigDirIsAbsolute) {
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_TRUE(PathFromUTF8(*dir).is_absolute()) << *dir;
}

}  // namespace
}  // namespace quarlo::platform
