/*
 * Tests Token cancellation and deadlines, Signal, and FormatDuration. A default Token never ends,
 * and Cancel on it changes nothing. Cancelling, or reaching a deadline, wakes Wait and Sleep with
 * ErrCanceled or ErrDeadlineExceeded and reaches every token derived from it. A Signal's single
 * firing releases every waiter.
 */
#include "base/token.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/duration.h"

namespace quarlo {
namespace {

TEST(Token, BackgroundNeverEnds) {
  Token bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
}

TEST(Token, CancelWakesWaiterAndReachesChildren) {
  Token parent = Token::WithCancel(Token());
  // The child's one-hour timeout is far off, so only the parent's Cancel can end it here.
  Token child = Token::WithTimeout(parent, 1h);
  Error seen;
  std::thread waiter([&] { seen = child.Wait(); });
  parent.Cancel();
  waiter.join();
  EXPECT_TRUE(Is(seen, ErrCanceled));
  EXPECT_EQ(seen.Text(), "context canceled");
  EXPECT_TRUE(child.Done());
  // A token made from an ended parent is born ended.
  EXPECT_TRUE(Token::WithCancel(parent).Done());
}

TEST(Token, DeadlineWakesWaitingThread) {
  Token tok = Token::WithTimeout(Token(), 30ms);
  Error seen;
  std::thread waiter([&] { seen = tok.Wait(); });
  waiter.join();
  EXPECT_TRUE(Is(seen, ErrDeadlineExceeded));
  EXPECT_EQ(seen.Text(), "context deadline exceeded");
  // Children inherit the earlier deadline.
  Token parent = Token::WithTimeout(Token(), 1s);
  // The child asks for an hour but keeps the parent's one-second deadline, the earlier of the two.
  Token child = Token::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_LE(child.RemainingOr(0s), 1s);
}

TEST(Token, SleepReturnsEarlyOnCancel) {
  Token tok = Token::WithCancel(Token());
  // Whether the cancel lands before or during Sleep, Sleep(1h) must come back with ErrCanceled.
  std::thread canceller([&] { tok.Cancel(); });
  EXPECT_TRUE(Is(tok.Sleep(1h), ErrCanceled));
  canceller.join();
  EXPECT_FALSE(Token().Sleep(1ms));
}

TEST(Signal, FiresOnceForAllWaiters) {
  Signal sig;
  EXPECT_FALSE(sig.WaitFor(1ms));
  std::thread a([&] { EXPECT_TRUE(sig.Wait(Token())); });
  std::thread b([&] { EXPECT_TRUE(sig.Wait(Token())); });
  sig.Fire();
  // Firing twice is allowed; the waiters still return true and Fired stays set.
  sig.Fire();
  a.join();
  b.join();
  EXPECT_TRUE(sig.Fired());
  Token ended = Token::WithCancel(Token());
  ended.Cancel();
  EXPECT_FALSE(Signal().Wait(ended));
}

TEST(Duration, CompactForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {450ms, "450ms"},      {1350ms, "1.35s"},  {5s, "5s"},
      {60s, "1m0s"},        {90s, "1m30s"},        {3600s, "1h0m0s"},  {1500us, "1.5ms"},
      {999ns, "999ns"},     {2us, "2\xC2\xB5s"},   {-5s, "-5s"},       {20s, "20s"},
      {3723500ms, "1h2m3.5s"},
  };
  // Trailing zeros are dropped (1350ms gives 1.35s), and once a larger unit appears every lower
  // one is written (3600s gives 1h0m0s).
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace quarlo
