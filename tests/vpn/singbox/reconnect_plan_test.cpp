/*
 * Checks how ReconnectPlan chooses the link and the back-off delay for each reconnect attempt,
 * built from a ConnectConfig with the primary link "a". Each attempt calls Next(), and Failed() is
 * called only for attempts that failed. Once enough failures pile up on one link, Failed() returns
 * true and the plan moves to the next failover link. The attempt count then restarts and the delay
 * drops back to its base.
 */
#include "vpn/singbox/reconnect_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarlo::vpn::singbox {
namespace {

// The table cases show how the failover list is cleaned up: blanks are trimmed, and empty entries
// and repeats of the primary are dropped. " c " becomes "c", so the first case cycles a→b→c→a. A
// FailoverAfter of zero or less falls back to three failures per link. The delay doubles and is
// capped at 60s: with no interval set it runs 10s, 20s, 40s, 60s, 60s.
TEST(ReconnectPlanTest, LinksAndBackoffPerAttempt) {
  struct TestCase {
    const char* name;
    std::vector<std::string> failovers;  // the primary is "a"
    int failoverAfter;
    Duration interval;
    // Per attempt: 'f' it failed, '-' a connect by hand came first (never
    // reported failed).
    const char* outcomes;
    const char* wantLinks;  // one letter per attempt
    std::vector<Duration> wantDelays;
    const char* wantSwitches;  // 'y' where Failed() moved on
  };
  const TestCase cases[] = {
      {"three links, two failures each", {"b", " c ", "a", ""}, 2, 1s, "fffffff", "aabbcca",
       {2s, 4s, 2s, 4s, 2s, 4s, 2s}, ".y.y.y."},
      {"a single link never switches", {}, 1, 2s, "fffff", "aaaaa", {2s, 4s, 8s, 16s, 32s}, "....."},
      {"repeated links stand once", {"a", " a", "a "}, 1, 2s, "fff", "aaa", {2s, 4s, 8s}, "..."},
      {"failures per link default to three", {"b"}, 0, 5s, "fffffff", "aaabbba",
       {5s, 10s, 20s, 5s, 10s, 20s, 5s}, "..y..y."},
      {"negative failures per link mean three", {"b"}, -1, 5s, "ffff", "aaab", {5s, 10s, 20s, 5s}, "..y."},
      {"default base", {}, 0, 0s, "fffff", "aaaaa", {10s, 20s, 40s, 60s, 60s}, "....."},
      // A hand-made connect still advances the back-off; the next failure
      // then reaches the switch.
      {"attempts met by a manual connect count", {"b"}, 2, 2s, "-fff", "aabb", {2s, 4s, 2s, 4s}, ".y.y"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectConfig cfg;
    cfg.VLESSURI = "a";
    cfg.FailoverVLESSURIs = tc.failovers;
    cfg.FailoverAfter = tc.failoverAfter;
    cfg.ReconnectInterval = tc.interval;
    // With no seed the delays come out exact, which the table's equality checks rely on.
    ReconnectPlan plan(cfg, std::nullopt);
    std::string links, switches;
    std::vector<Duration> delays;
    for (const char* o = tc.outcomes; *o; ++o) {
      auto step = plan.Next();
      links += step.link;
      delays.push_back(step.delay);
      // The place it reports (for the log) is the link's.
      EXPECT_EQ(step.link, std::string(1, "abc"[step.candidate - 1]));
      // Because of the short-circuit, a '-' attempt never calls Failed(). That attempt still uses
      // up a back-off step and an attempt count.
      switches += (*o == 'f' && plan.Failed()) ? 'y' : '.';
    }
    EXPECT_EQ(links, tc.wantLinks);
    EXPECT_EQ(delays, tc.wantDelays);
    EXPECT_EQ(switches, tc.wantSwitches);
  }
}

// After a switch the next step is attempt 1 on candidate 2.
TEST(ReconnectPlanTest, SwitchReportsTheNewLinkAndAttemptsRestart) {
  ConnectConfig cfg;
  cfg.VLESSURI = "a";
  cfg.FailoverVLESSURIs = {"b"};
  cfg.FailoverAfter = 2;
  ReconnectPlan plan(cfg, std::nullopt);
  EXPECT_EQ(plan.FailuresPerCandidate(), 2);
  EXPECT_EQ(plan.Next().attempt, 1);
  EXPECT_FALSE(plan.Failed());
  EXPECT_EQ(plan.Next().attempt, 2);
  ASSERT_TRUE(plan.Failed());
  EXPECT_EQ(plan.Candidate(), 2);
  auto next = plan.Next();
  EXPECT_EQ(next.attempt, 1);
  EXPECT_EQ(next.candidate, 2);
  EXPECT_EQ(next.link, "b");
}

// With seed 42 each delay must fall within one fifth of the exact schedule (10s, 20s, 40s, then
// the 60s cap). At least one delay must differ from it, to show that jitter is applied.
TEST(ReconnectPlanTest, JitterStaysWithinAFifth) {
  ConnectConfig cfg;
  cfg.VLESSURI = "a";
  cfg.ReconnectInterval = 10s;
  ReconnectPlan plan(cfg, 42);
  bool spread = false;
  for (Duration want : {10s, 20s, 40s, 60s, 60s, 60s}) {
    Duration got = plan.Next().delay;
    EXPECT_GE(got, want - want / 5) << got.count();
    EXPECT_LE(got, want + want / 5) << got.count();
    spread = spread || got != want;
    // There are no failovers here, so Failed() cannot switch links; the loop just goes on to the
    // next back-off step.
    plan.Failed();
  }
  EXPECT_TRUE(spread);
}

}  // namespace
}  // namespace quarlo::vpn::singbox
