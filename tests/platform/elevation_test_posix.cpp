#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/elevation.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr gid_t kFileGroup = 1;  // any group other than root's and nobody's

// GroupNeededToRun(path) as seen by a child process that runs as nobody
// with the given supplementary groups.
std::string groupNeededAsNobody(const std::string& path, const std::vector<gid_t>& groups) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string got = "<could not drop to nobody>";
    if (setgroups(groups.size(), groups.data()) == 0 && setgid(kNoGroup) == 0 && setuid(kNobody) == 0) {
      got = GroupNeededToRun(path);
    }
    ssize_t ignored = write(fds[1], got.data(), got.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// The package's engine is root:<group> 0750: a user outside the group learns
// the group's name, a member and anyone allowed by the mode learn nothing.
TEST(GroupNeededToRunTest, NamesTheGroupOnlyForUsersOutsideIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another group and drop to nobody";
  testing::TempFolder dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string engine = dir.Join("sing-box");
  ASSERT_FALSE(WriteFileAtomic(engine, "#!/bin/sh\n"));
  ASSERT_EQ(chown(engine.c_str(), 0, kFileGroup), 0);
  ASSERT_EQ(chmod(engine.c_str(), 0750), 0);

  struct group* g = getgrgid(kFileGroup);
  const std::string name = g ? g->gr_name : std::to_string(kFileGroup);

  EXPECT_EQ(groupNeededAsNobody(engine, {}), name);
  EXPECT_EQ(groupNeededAsNobody(engine, {kFileGroup}), "");
  EXPECT_EQ(GroupNeededToRun(engine), "");  // root

  ASSERT_EQ(chmod(engine.c_str(), 0755), 0);
  EXPECT_EQ(groupNeededAsNobody(engine, {}), "");
  ASSERT_EQ(chmod(engine.c_str(), 0700), 0);  // not meant for a group at all
  EXPECT_EQ(groupNeededAsNobody(engine, {}), "");
  EXPECT_EQ(groupNeededAsNobody(dir.Join("missing"), {}), "");
}

}  // namespace
}  // namespace quarlo::platform
