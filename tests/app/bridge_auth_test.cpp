/*
 * Tests BridgeAuth's three credential kinds: start tickets redeemed for a session, sessions that
 * mint events tickets, and events tickets spent to open the event stream. The fixture caps
 * sessions at three and injects a clock read from its own `now`, so a test moves time by advancing
 * `now` and forces eviction by creating sessions. UseEventsTicket returns an error value that is
 * false on success, so EXPECT_FALSE on it means the ticket was accepted.
 */
#include "app/bridge/bridge_auth.h"

#include <gtest/gtest.h>

namespace quarlo::app {
namespace {

class BridgeAuthTest : public ::testing::Test {
 protected:
  BridgeAuth::Options Opts() {
    BridgeAuth::Options o;
    o.maxSessions = 3;
    // The lambda reads the fixture's `now` each time it is called, so `now += 21s` in a test moves
    // the clock BridgeAuth sees.
    o.now = [this] { return now; };
    return o;
  }
  SteadyClock::time_point now = SteadyClock::now();
};

TEST_F(BridgeAuthTest, TicketsServeOnlyTheirOwnPurpose) {
  BridgeAuth auth(Opts());
  std::string start = auth.NewStartTicket();
  std::string session = auth.NewSession();
  auto events = auth.NewEventsTicket(session);
  ASSERT_TRUE(events.has_value());
  struct Case {
    const char* name;
    std::function<bool()> accepted;
  };
  // Each case returns true only if a credential was accepted for the wrong purpose;
  // UseEventsTicket is negated because its result is false on success.
  const Case cases[] = {
      {"start ticket opening the stream", [&] { return !auth.UseEventsTicket(start); }},
      {"events ticket traded for a session", [&] { return auth.Redeem(*events).has_value(); }},
      {"session as a start ticket", [&] { return auth.Redeem(session).has_value(); }},
      {"session as an events ticket", [&] { return !auth.UseEventsTicket(session); }},
      {"ticket as a session", [&] { return auth.ValidSession(start) || auth.ValidSession(*events); }},
      {"empty ticket", [&] { return auth.Redeem("").has_value() || !auth.UseEventsTicket(""); }},
      {"empty session", [&] { return auth.ValidSession("") || auth.NewEventsTicket("").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.accepted());
  }
  // None of that used them up.
  EXPECT_TRUE(auth.Redeem(start).has_value());
  // Accepted here, after all the refused attempts above.
  EXPECT_FALSE(auth.UseEventsTicket(*events));
}

TEST_F(BridgeAuthTest, AnEventsTicketDiesWithItsSessionAndIsGoodOnce) {
  BridgeAuth auth(Opts());
  std::string start = auth.NewStartTicket();
  auto session = auth.Redeem(start);
  ASSERT_TRUE(session.has_value());
  auto first = auth.NewEventsTicket(*session);
  auto second = auth.NewEventsTicket(*session);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(auth.UseEventsTicket(*first));
  // The first use succeeded; the same ticket a second time is refused as reused.
  EXPECT_TRUE(Is(auth.UseEventsTicket(*first), ErrTicketReused));

  // A replay of the start ticket ends the session, and its tickets with it.
  EXPECT_TRUE(Is(auth.Redeem(start).error(), ErrTicketReused));
  EXPECT_FALSE(auth.ValidSession(*session));
  // The unused second ticket is refused now, because the session it was minted for has ended.
  EXPECT_TRUE(auth.UseEventsTicket(*second));
  EXPECT_FALSE(auth.NewEventsTicket(*session).has_value());
}

TEST_F(BridgeAuthTest, TicketsExpireAndSessionsAreBounded) {
  BridgeAuth auth(Opts());
  std::string late = auth.NewStartTicket();
  std::string longer = auth.NewStartTicket(2min);
  // 21 seconds is past the lifetime of `late`, but within the two minutes given to `longer`.
  now += 21s;
  EXPECT_TRUE(Is(auth.Redeem(late).error(), ErrTicketExpired));
  // Presented again, an expired ticket counts as a replay.
  EXPECT_TRUE(Is(auth.Redeem(late).error(), ErrTicketReused));
  EXPECT_TRUE(auth.Redeem(longer).has_value());

  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(auth.NewSession());
  // The oldest of four goes (the one from `longer` went before it).
  EXPECT_FALSE(auth.ValidSession(sessions[0]));
  // With maxSessions = 3, only the three newest sessions survive.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(auth.ValidSession(sessions[i])) << i;
}

}  // namespace
}  // namespace quarlo::app
