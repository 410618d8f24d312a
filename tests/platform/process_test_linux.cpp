/*
 * Linux-specific process checks: a child killed by a signal, descriptors that must not be
 * inherited, and a file that lacks execute permission.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

TEST(ProcessPosix, KilledChildReportsTheSignal) {
  auto p = testing::StartChild({"sleep", "60000"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_FALSE((*p)->Kill());
  auto err = testing::WaitWithin(**p);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "signal: killed");
  EXPECT_TRUE(Is(*err, ErrExited));
  // A child ended by a signal has no exit code, reported as -1. TermSignal gives 9, the number of
  // SIGKILL.
  EXPECT_EQ((*p)->ExitCode(), -1);
  EXPECT_EQ((*p)->TermSignal(), 9);
}

// A descriptor opened without close-on-exec (as other libraries may) must
// not reach the child.
TEST(ProcessPosix, OnlyThePipeIsInherited) {
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);
  // The child pokes the leaked write end, plus descriptors 3 and 4, the first ones after the
  // standard three. The child must still exit with status 0.
  auto p = testing::StartChild({"poke", std::to_string(leak[1]), "poke", "3", "poke", "4"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto err = testing::WaitWithin(**p);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Text();
  // With our write end closed, read returns 0 only if the child put nothing into the pipe.
  close(leak[1]);
  char b;
  EXPECT_EQ(read(leak[0], &b, 1), 0) << "the child wrote through a leaked descriptor";
  close(leak[0]);
}

TEST(ProcessPosix, NonExecutableFileFailsAtStart) {
  testing::TempFolder tmp;
  std::string script = tmp.Join("script.sh");
  // The file is written with mode 0600, without execute permission, so starting it fails with
  // permission denied despite the script header.
  ASSERT_FALSE(WriteFileAtomic(script, "#!/bin/sh\nexit 0\n"));  // mode 0600
  ProcessOptions o;
  o.executable = script;
  auto p = Process::Start(o);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "start " + script + ": permission denied");
}

}  // namespace
}  // namespace quarlo::platform
