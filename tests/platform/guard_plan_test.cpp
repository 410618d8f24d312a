/*
 * Tests that guard planning turns the engine flag and a list of CIDR networks into ordered permit
 * and block filters, compared as the text DescribeGuardFilter gives. PlanGuardFilters returns a
 * value whose error names bad input, PlanTunnelFilters builds one interface permit per layer, and
 * ParseGuardNetwork parses a single network alone.
 */
#include "platform/guard_plan.h"

#include <gtest/gtest.h>

#include <map>

namespace quarlo::platform {
namespace {

// Keeps plan order, so comparing the vectors also checks the order of the filters.
std::vector<std::string> Describe(const std::vector<GuardFilter>& filters) {
  std::vector<std::string> out;
  for (const GuardFilter& f : filters) out.push_back(DescribeGuardFilter(f));
  return out;
}

// The whole plan as the guard adds it, one line per filter: in each layer the
// permits, then one block of everything at a lower weight.
TEST(GuardPlan, PermitsTheEngineLocalTrafficAndLinkConfigurationAndBlocksTheRest) {
  // The first field says whether the engine's executable is known. The networks mix both families,
  // and each layer below gets only those of its own family, in the order given.
  auto plan = PlanGuardFilters({true, {"127.0.0.0/8", "192.168.0.0/16", "::1/128", "fe80::/10"}});
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  std::vector<std::string> want;
  for (std::string layer : {"connect-v4", "connect-v6", "accept-v4", "accept-v6"}) {
    const bool v6 = layer.ends_with("v6");
    want.push_back(layer + " permit w12 loopback");
    want.push_back(layer + " permit w12 engine");
    if (v6) {
      want.push_back(layer + " permit w12 remote=::1/128");
      want.push_back(layer + " permit w12 remote=fe80::/10");
      want.push_back(layer + " permit w12 protocol=17 local-port=546 remote-port=547");
      for (int type : {133, 134, 135, 136, 137}) {
        want.push_back(layer + " permit w12 protocol=58 icmp-type=" + std::to_string(type));
      }
    } else {
      want.push_back(layer + " permit w12 remote=127.0.0.0/8");
      want.push_back(layer + " permit w12 remote=192.168.0.0/16");
      want.push_back(layer + " permit w12 protocol=17 local-port=68 remote-port=67");
    }
    // Each layer ends with a block at weight 0, below every w12 permit.
    want.push_back(layer + " block w0");
  }
  EXPECT_EQ(Describe(*plan), want);
}

TEST(GuardPlan, WithoutTheEnginesExecutableNothingPassesByApplication) {
  auto plan = PlanGuardFilters({false, {}});
  ASSERT_TRUE(plan.has_value());
  for (const GuardFilter& f : *plan) {
    for (const GuardMatch& m : f.matches) EXPECT_NE(m.kind, GuardMatch::Kind::Engine);
  }
  // Still a block in each of the four layers.
  std::map<GuardLayer, int> blocks;
  for (const GuardFilter& f : *plan) {
    if (f.action == GuardAction::Block) ++blocks[f.layer];
  }
  // Counting blocks per layer proves that all four layers have one, not just that there are four
  // blocks.
  EXPECT_EQ(blocks.size(), 4u);
}

TEST(GuardPlan, TheTunnelPassesInEveryLayer) {
  // The interface value goes in as hexadecimal and comes out in decimal: 0x0006000001000000 is
  // 1688849877041152.
  EXPECT_EQ(Describe(PlanTunnelFilters(0x0006000001000000ull)),
            (std::vector<std::string>{"connect-v4 permit w12 interface=1688849877041152",
                                      "connect-v6 permit w12 interface=1688849877041152",
                                      "accept-v4 permit w12 interface=1688849877041152",
                                      "accept-v6 permit w12 interface=1688849877041152"}));
}

TEST(GuardPlan, NetworksAreCIDRTextOnly) {
  struct Case {
    std::string text;
    std::string described;  // "" when refused
  } cases[] = {
      {"10.0.0.0/8", "remote=10.0.0.0/8"},
      {"172.16.0.0/12", "remote=172.16.0.0/12"},
      {"0.0.0.0/0", "remote=0.0.0.0/0"},
      {"fc00::/7", "remote=fc00::/7"},
      {"2001:db8:0:0:1:0:0:1/128", "remote=2001:db8::1:0:0:1/128"},
      {"1:2:3:4:5:6:7:8/64", "remote=1:2:3:4:5:6:7:8/64"},
      {"10.0.0.0", ""},
      {"10.0.0/8", ""},
      {"10.0.0.0.0/8", ""},
      {"256.0.0.0/8", ""},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/8 ", ""},
      {" 10.0.0.0/8", ""},
      {"fe80::/129", ""},
      {"fe80:::1/64", ""},
      {"1::2::3/64", ""},
      {"1:2:3:4:5:6:7:8:9/64", ""},
      {"12345::/16", ""},
      {"::ffff:1.2.3.4/128", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseGuardNetwork(c.text);
    if (c.described.empty()) {
      EXPECT_FALSE(m.has_value());
      auto plan = PlanGuardFilters({true, {"10.0.0.0/8", c.text}});
      ASSERT_FALSE(plan.has_value());
      EXPECT_NE(plan.error().Text().find(c.text), std::string::npos) << plan.error().Text();
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    // A v6 network is described through a connect-v4 filter here, so the description does not
    // check that a match fits its layer. Of the two equal runs of zeros in 2001:db8:0:0:1:0:0:1,
    // only the first becomes "::".
    EXPECT_EQ(DescribeGuardFilter(GuardFilter{GuardLayer::ConnectV4, GuardAction::Permit, 1, {*m}}),
              "connect-v4 permit w1 " + c.described);
  }
}

}  // namespace
}  // namespace quarlo::platform
