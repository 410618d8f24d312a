/*
 * Checks on Windows that UserConfigDir takes APPDATA as UTF-8 without its trailing separator, and
 * checks the path helpers on drive-letter paths that mix both separators.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"

namespace quarlo::platform {
namespace {

TEST(PathsWindows, UserConfigDirIsAppDataAsUTF8) {
  std::string old = Getenv("APPDATA");
  ASSERT_FALSE(Setenv("APPDATA", "C:\\Users\\Пётр\\AppData\\Roaming\\"));
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_EQ(*dir, "C:\\Users\\Пётр\\AppData\\Roaming");

  // Without the variable, the profile's registered roaming folder.
  ASSERT_FALSE(Unsetenv("APPDATA"));
  // The result is taken first and APPDATA is restored before any assert, so a failure cannot leave
  // the variable unset.
  dir = UserConfigDir();
  ASSERT_FALSE(Setenv("APPDATA", old));
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(PathFromUTF8(*dir))) << *dir;
}

TEST(PathsWindows, DriveRootsAndBothSeparators) {
  EXPECT_EQ(JoinPath("C:\\a", "b"), "C:\\a\\b");
  // After a drive letter the separator is kept, so the parent of "C:\x" is the root "C:\" and not
  // "C:".
  EXPECT_EQ(DirName("C:\\x"), "C:\\");
  EXPECT_EQ(DirName("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(DirName("C:/a/b.txt"), "C:/a");
  EXPECT_EQ(DirName("C:\\a/b\\c"), "C:\\a/b");
}

}  // namespace
}  // namespace quarlo::platform
