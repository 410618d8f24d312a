#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

mode_t FileModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FilesPosix, OwnerOnlyModes) {
  testing::TempFolder tmp;
  std::string a = tmp.Join("a");
  std::string b = JoinPath(a, "b");
  ASSERT_FALSE(MkdirAllOwnerOnly(b));
  EXPECT_EQ(FileModeOf(a), 0700u);
  EXPECT_EQ(FileModeOf(b), 0700u);

  std::string path = JoinPath(b, "activation.json");
  // A stale temp file readable by others must not pass its mode on.
  ASSERT_FALSE(WriteFileAtomic(path + ".tmp", "stale"));
  ASSERT_EQ(chmod((path + ".tmp").c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "secret"));
  EXPECT_EQ(FileModeOf(path), 0600u);

  // Replacing a file that others could read leaves it owner-only.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "secret 2"));
  EXPECT_EQ(FileModeOf(path), 0600u);
}

}  // namespace
}  // namespace quarlo::platform
