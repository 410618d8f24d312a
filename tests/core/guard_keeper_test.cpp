#include "core/guard_keeper.h"

#include <gtest/gtest.h>

#include "core/coordinator_fakes.h"
#include "support/wait.h"

namespace quarlo::core {
namespace {

using testfakes::FakeGuards;

// A wish to lift the guard for a connect that did not happen does not undo
// a newer wish to hold it.
TEST(GuardKeeper, ALaterHoldOutlivesTheReleaseOfAnEarlierOne) {
  FakeGuards guards;
  auto keeper = std::make_unique<GuardKeeper>(guards.Factory());
  uint64_t first = 0, second = 0;
  ASSERT_FALSE(keeper->Hold(first));
  ASSERT_FALSE(keeper->Hold(second));
  keeper->ReleaseIf(first);
  EXPECT_TRUE(keeper->Status().Holding);
  keeper->ReleaseIf(second);
  EXPECT_FALSE(keeper->Status().Holding);
  // Raised again, then gone with the keeper.
  ASSERT_FALSE(keeper->Hold(first));
  auto st = guards.Last();
  { GuardKeeper idle(guards.Factory()); }
  EXPECT_EQ(guards.Count(), 1u);  // a keeper that never raised made no guard
  keeper.reset();
  EXPECT_FALSE(st->IsHolding());
  EXPECT_EQ(st->CallList(), (std::vector<std::string>{"raise", "raise", "release", "raise", "release"}));
}

// The guard is raised by the keeper's own task: a slow raise keeps the
// status answering, and a tunnel that comes up waits its turn.
TEST(GuardKeeper, ASlowRaiseHoldsNoLock) {
  FakeGuards guards;
  Signal gate;
  guards.Next()->gate = gate;
  GuardKeeper keeper(guards.Factory());
  Signal held;
  TaskGroup g;
  g.Go([&] {
    uint64_t t = 0;
    keeper.Hold(t);
    held.Fire();
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return guards.Count() == 1 && guards.Last()->CallList().size() == 1; }));
  EXPECT_FALSE(keeper.Status().Holding);
  EXPECT_FALSE(held.Fired());
  gate.Fire();
  ASSERT_TRUE(held.WaitFor(10s));
  keeper.TunnelUp("QuarloTun3");
  EXPECT_TRUE(keeper.Status().Holding);
  EXPECT_EQ(guards.Last()->CallList(), (std::vector<std::string>{"raise", "tunnel QuarloTun3"}));
}

TEST(GuardKeeper, ASystemWithoutAGuardSaysSo) {
  GuardKeeper keeper([] { return std::unique_ptr<platform::NetworkGuard>(); });
  uint64_t t = 0;
  Error err = keeper.Hold(t);
  ASSERT_TRUE(err);
  EXPECT_EQ(keeper.Status().Problem, std::string(kGuardProblemText) + err.Text());
  EXPECT_FALSE(keeper.Status().Holding);
  keeper.TunnelUp("QuarloTun");  // nothing to tell, and no wait
  keeper.Release();
}

}  // namespace
}  // namespace quarlo::core
