// The Linux guard's side of the helper's protocol, against small stand-ins
// for the helper; the real helper is tested on its own (tests/guard) and with
// the real engine (tests/engine).
#include "platform/network_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/text.h"
#include "platform/files.h"
#include "test_util.h"

namespace quarlo::platform {
namespace {

using testing::TempFolder;

std::string Script(const TempFolder& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Join(name);
  EXPECT_FALSE(WriteFileAtomic(path, "#!/bin/sh\n" + body));
  chmod(path.c_str(), 0700);
  return path;
}

bool Becomes(const std::function<bool()>& cond, Duration limit) {
  auto until = SteadyClock::now() + limit;
  while (!cond()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Raise hands the mark over and holds once the helper says "ready"; Release
// closes the helper's input, and a helper that ends takes the hold with it.
TEST(NetworkGuardPosix, HoldsWhileTheHelperRuns) {
  TempFolder dir;
  const std::string log = dir.Join("seen");
  const std::string helper = Script(dir, "guard",
                                    "read line\n"
                                    "echo \"$line\" > " + log + "\n"
                                    "echo ready\n"
                                    "while read more; do echo \"$more\" >> " + log + "; done\n"
                                    "echo eof >> " + log + "\n");
  NetworkGuardOptions o;
  o.helperPath = helper;
  o.mark = 20820;
  auto guard = NewNetworkGuard(o);
  EXPECT_FALSE(guard->Holding());
  ASSERT_FALSE(guard->Raise());
  EXPECT_TRUE(guard->Holding());
  EXPECT_FALSE(guard->Raise());  // holding already
  EXPECT_FALSE(guard->TunnelUp("QuarloTun2"));
  guard->Release();
  EXPECT_FALSE(guard->Holding());
  auto seen = ReadFile(log);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "mark 20820\neof\n");
  guard->Release();

  // Raised again after a release, then the helper goes by itself.
  const std::string gone = dir.Join("gone");
  // It ignores the end of its input: the release ends it after a while.
  o.releaseLimit = 200ms;
  o.helperPath = Script(dir, "short-lived", "read line\necho ready\nwhile [ ! -e " + gone + " ]; do sleep 0.02; done\n");
  guard = NewNetworkGuard(o);
  ASSERT_FALSE(guard->Raise());
  EXPECT_TRUE(guard->Holding());
  ASSERT_FALSE(WriteFileAtomic(gone, "x"));
  EXPECT_TRUE(Becomes([&] { return !guard->Holding(); }, 20s));
  // A new raise starts a new helper.
  ASSERT_FALSE(RemoveFile(gone));
  ASSERT_FALSE(guard->Raise());
  EXPECT_TRUE(guard->Holding());
}

TEST(NetworkGuardPosix, SaysWhyItCannotHold) {
  TempFolder dir;
  struct Case {
    std::string name, helper, error;
  } cases[] = {
      {"missing", dir.Join("no-such-helper"), "is not installed"},
      {"refusing",
       Script(dir, "refusing",
              "read line\necho 'quarlotun-guard: cannot load the firewall table: Operation not permitted' >&2\n"
              "exit 1\n"),
       "the guard helper failed: quarlotun-guard: cannot load the firewall table: Operation not permitted"},
      {"silent", Script(dir, "silent", "read line\nwhile read more; do :; done\n"), "did not get ready within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkGuardOptions o;
    o.helperPath = c.helper;
    o.mark = 1;
    o.raiseLimit = 300ms;
    auto guard = NewNetworkGuard(o);
    Error err = guard->Raise();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_FALSE(guard->Holding());
  }
}

}  // namespace
}  // namespace quarlo::platform
