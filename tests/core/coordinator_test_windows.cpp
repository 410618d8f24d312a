// The coordinator with this system's own network guard (the filtering
// platform's filters), around a fake engine manager.
#include <gtest/gtest.h>

#include "core/coordinator.h"
#include "core/coordinator_fakes.h"

namespace quarlo::core {
namespace system_guard {
namespace {

// Where the filtering platform cannot be opened (Wine has none, and a
// program that is not elevated may not), the connect goes on and the status
// says why in the user's words; where it opens, the block holds until
// Disconnect. Either way the tunnel is asked for, and nothing holds after.
TEST(CoordinatorWithTheSystemGuard, ConnectsWhetherOrNotTheGuardRises) {
  testfakes::FakeManagers managers;
  CoordinatorOptions o;
  o.newManager = managers.Factory();  // newGuard left empty: the system's own
  ActivateResult act;
  act.VLESSURI = "vless://0b9e6d4c-8f9a-4c1e-9d2b-3a4f5e6d7c8b@a.example:443?security=reality&sni=a.com&pbk=KEY";
  auto coord = NewVPNCoordinator(nullptr, std::make_shared<SharedSettings>(settings::Default()), act, o);
  auto st = managers.Last();

  ASSERT_FALSE(coord->Connect(Token()));
  EXPECT_EQ(st->CallList(), std::vector<std::string>{"connect"});
  GuardStatus g = coord->Guard();
  if (g.Holding) {
    EXPECT_EQ(g.Problem, "");
  } else {
    ASSERT_GT(g.Problem.size(), kGuardProblemText.size()) << g.Problem;
    EXPECT_EQ(g.Problem.substr(0, kGuardProblemText.size()), kGuardProblemText);
  }

  ASSERT_FALSE(coord->Disconnect(Token()));
  EXPECT_FALSE(coord->Guard().Holding);
  ASSERT_FALSE(coord->Close());
}

}  // namespace
}  // namespace system_guard
}  // namespace quarlo::core
