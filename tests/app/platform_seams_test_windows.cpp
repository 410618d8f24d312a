/*
 * Checks that ShellExecuteRunAs refuses an executable path or an argument string with an embedded
 * NUL, naming which of the two could not be encoded.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "app/launch/startup.h"
#include "platform/elevation.h"

namespace quarlo::app {
namespace {

TEST(ShellExecuteRunAsTest, StringsWithANulAreRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the std::string; a plain literal would end there.
  EXPECT_EQ(platform::ShellExecuteRunAs("C:\\x\0y.exe"s, "\"--elevated\"").Text(),
            "encode executable path: invalid argument");
  EXPECT_EQ(platform::ShellExecuteRunAs("C:\\x.exe", "\"a\0b\""s).Text(), "encode arguments: invalid argument");
}

}  // namespace
}  // namespace quarlo::app
