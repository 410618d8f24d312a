#include "platform/network_guard.h"

#include <gtest/gtest.h>

namespace quarlo::platform {
namespace {

// Where the filtering platform does not work (Wine has none), raising fails
// with the reason and nothing holds; where it works, the block goes again
// with the release.
TEST(NetworkGuardWindows, RaisesOrSaysWhy) {
  NetworkGuardOptions o;
  o.directNetworks = {"10.0.0.0/8", "fe80::/10"};
  auto guard = NewNetworkGuard(o);
  Error err = guard->Raise();
  if (err) {
    EXPECT_FALSE(err.Text().empty());
    EXPECT_FALSE(guard->Holding());
  } else {
    EXPECT_TRUE(guard->Holding());
  }
  guard->Release();
  EXPECT_FALSE(guard->Holding());
}

}  // namespace
}  // namespace quarlo::platform
