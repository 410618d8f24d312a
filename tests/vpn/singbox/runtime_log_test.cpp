/*
 * Checks the engine's tunnel log file. Opening it in a runtime folder creates the folder and the
 * file. A file larger than 4 MiB is emptied before new lines are appended, and nothing is written
 * after Close(). RuntimeLogPath() and EnsureRuntimeLogFile() place the log under the user config
 * folder, and ensuring the file never truncates it. The file's last test checks that marker times
 * use the RFC 3339 local format.
 */
#include "vpn/singbox/runtime_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "platform/paths.h"
#include "vpn/singbox/test_support.h"

namespace quarlo::vpn::singbox {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// The size limit is inclusive: exactly 4194304 bytes is kept and appended to, while 5 MiB is
// emptied first.
TEST(RuntimeLogTest, LargeLogIsEmptiedBeforeTheNextRun) {
  struct TestCase {
    const char* name;
    size_t size;
    bool kept;
  };
  const TestCase cases[] = {
      {"small log is appended to", 1024, true},
      {"exactly 4 MiB is kept", 4194304, true},
      {"5 MiB is emptied", 5 * 1024 * 1024, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir dir;
    std::string runtime = platform::JoinPath(dir.Path(), "runtime");
    std::filesystem::create_directories(platform::PathFromUTF8(runtime));
    std::string path = platform::JoinPath(runtime, "tunnel.log");
    WriteFile(path, std::string(tc.size, 'x'));

    auto log = OpenTunnelLogFileIn(runtime);
    ASSERT_TRUE(log.has_value()) << log.error().Text();
    (*log)->Write("next\n");
    (*log)->Close();
    (*log)->Write("dropped after close\n");
    std::string got = ReadFile(path);
    // The 5 extra bytes are "next\n". The write after Close() must add nothing.
    EXPECT_EQ(got.size(), (tc.kept ? tc.size : 0) + 5);
    EXPECT_TRUE(HasSuffix(got, "next\n"));
  }
}

TEST(RuntimeLogTest, CreatesTheFolderAndTheFile) {
  ScratchDir dir;
  // Neither "QuarloTun" nor "runtime" exists yet, so opening must create both folders.
  std::string runtime = platform::JoinPath(platform::JoinPath(dir.Path(), "QuarloTun"), "runtime");
  auto log = OpenTunnelLogFileIn(runtime);
  ASSERT_TRUE(log.has_value()) << log.error().Text();
  (*log)->Close();
  EXPECT_TRUE(std::filesystem::is_regular_file(platform::PathFromUTF8(platform::JoinPath(runtime, "tunnel.log"))));
}

TEST(RuntimeLogTest, EnsureCreatesTheLogInTheUserConfigFolder) {
  ScratchDir dir;
  // Both variables point at the scratch folder, so the user config folder lands there whichever
  // one the platform reads.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path());
  testing::ScopedEnv appData("APPDATA", dir.Path());
  std::string want =
      platform::JoinPath(platform::JoinPath(platform::JoinPath(dir.Path(), "QuarloTun"), "runtime"), "tunnel.log");
  auto path = RuntimeLogPath();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, want);
  // RuntimeLogPath() only works out the path; creating the file is left to EnsureRuntimeLogFile().
  EXPECT_FALSE(std::filesystem::exists(platform::PathFromUTF8(want)));
  auto ensured = EnsureRuntimeLogFile();
  ASSERT_TRUE(ensured.has_value()) << ensured.error().Text();
  EXPECT_EQ(*ensured, want);
  EXPECT_TRUE(std::filesystem::is_regular_file(platform::PathFromUTF8(want)));
}

// Showing the log (which makes sure it exists) must not empty a large one
// that a running engine writes to.
TEST(RuntimeLogTest, EnsuringTheLogNeverEmptiesIt) {
  ScratchDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Path());
  testing::ScopedEnv appData("APPDATA", dir.Path());
  auto path = RuntimeLogPath();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  // Cutting off the last 10 characters, the length of "tunnel.log", leaves the runtime folder to
  // create.
  std::filesystem::create_directories(platform::PathFromUTF8(path->substr(0, path->size() - 10)));
  WriteFile(*path, std::string(5 * 1024 * 1024, 'x'));
  auto ensured = EnsureRuntimeLogFile();
  ASSERT_TRUE(ensured.has_value()) << ensured.error().Text();
  EXPECT_EQ(std::filesystem::file_size(platform::PathFromUTF8(*path)), 5u * 1024 * 1024);
}

TEST(RuntimeLogTest, MarkerTimeIsRFC3339WithSeconds) {
  std::string t = FormatRFC3339Local(std::chrono::system_clock::now());
  // The offset is either "Z" or a signed hh:mm, and seconds must always be present.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << t;
}

}  // namespace
}  // namespace quarlo::vpn::singbox
