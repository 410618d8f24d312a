#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/elevation.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

constexpr char kProbeEnv[] = "QUARLO_GROUP_PROBE";
constexpr char kProbeMark[] = "group-needed=[";
constexpr gid_t kFileGroup = 1;  // any group other than root's and nobody's

// GroupNeededToRun(path) as this test binary, started again as nobody with
// the given supplementary groups ("" for none), reports it.
std::string GroupNeededAsNobody(const std::string& path, const std::string& groups) {
  testing::Collector out;
  ProcessOptions o;
  o.executable = "/usr/bin/setpriv";
  o.args = {"--reuid=65534", "--regid=65534"};
  o.args.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  o.args.insert(o.args.end(), {"/usr/bin/env", std::string(kProbeEnv) + "=" + path, ExecutablePath().value_or(""),
                               "--gtest_filter=GroupNeededToRunTest.*"});
  o.output = out.Sink();
  auto p = Process::Start(std::move(o));
  if (!p) return "<" + p.error().Text() + ">";
  auto waited = testing::WaitWithin(**p);
  std::string text = out.Text();
  size_t at = text.find(kProbeMark);
  if (!waited || at == std::string::npos) return "<no answer: " + text + ">";
  at += sizeof kProbeMark - 1;
  return text.substr(at, text.find(']', at) - at);
}

// The package's engine is root:<group> 0750: a user outside the group learns
// the group's name; a member, root, and anyone the mode lets in learn nothing.
TEST(GroupNeededToRunTest, NamesTheGroupOnlyForUsersOutsideIt) {
  if (std::string probe = Getenv(kProbeEnv); !probe.empty()) {
    std::printf("%s%s]\n", kProbeMark, GroupNeededToRun(probe).c_str());
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another group and run as nobody";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  testing::TempFolder dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string engine = dir.Join("sing-box");
  ASSERT_FALSE(WriteFileAtomic(engine, "#!/bin/sh\n"));
  ASSERT_EQ(chown(engine.c_str(), 0, kFileGroup), 0);
  ASSERT_EQ(chmod(engine.c_str(), 0750), 0);

  struct group* g = getgrgid(kFileGroup);
  const std::string name = g ? g->gr_name : std::to_string(kFileGroup);

  EXPECT_EQ(GroupNeededAsNobody(engine, ""), name);
  EXPECT_EQ(GroupNeededAsNobody(engine, std::to_string(kFileGroup)), "");
  EXPECT_EQ(GroupNeededToRun(engine), "");  // root

  ASSERT_EQ(chmod(engine.c_str(), 0755), 0);
  EXPECT_EQ(GroupNeededAsNobody(engine, ""), "");
  ASSERT_EQ(chmod(engine.c_str(), 0700), 0);  // not meant for a group at all
  EXPECT_EQ(GroupNeededAsNobody(engine, ""), "");
  EXPECT_EQ(GroupNeededAsNobody(dir.Join("missing"), ""), "");
}

}  // namespace
}  // namespace quarlo::platform
