/*
 * Checks the bounded queue: its two overflow policies, how Close lets items drain, the ways a
 * blocking Receive wakes, and that Offer never blocks under concurrent publishers.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarlo {
namespace {

TEST(Queue, DropOldestKeepsTheNewestItems) {
  // With DropOldest every Offer succeeds, and ten offers into three slots leave 8 to 10.
  Queue<int> q(3, Overflow::DropOldest);
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(q.Offer(i));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryReceive(), 8);
  EXPECT_EQ(q.TryReceive(), 9);
  EXPECT_EQ(q.TryReceive(), 10);
  EXPECT_FALSE(q.TryReceive());
}

TEST(Queue, DropNewestKeepsWhatIsQueued) {
  Queue<int> q(2, Overflow::DropNewest);
  EXPECT_TRUE(q.Offer(1));
  EXPECT_TRUE(q.Offer(2));
  // DropNewest refuses the third item and reports that with false.
  EXPECT_FALSE(q.Offer(3));
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_EQ(q.TryReceive(), 2);
}

TEST(Queue, CloseDrainsThenEnds) {
  Queue<int> q(4, Overflow::DropOldest);
  q.Offer(7);
  q.Close();
  // After Close, Offer is refused but queued items still drain, and then Receive returns empty.
  EXPECT_FALSE(q.Offer(8));
  EXPECT_EQ(q.Receive(), 7);
  EXPECT_FALSE(q.Receive());
}

TEST(Queue, ReceiveWakesOnItemTokenOrSignal) {
  Queue<int> q(4, Overflow::DropOldest);
  std::thread producer([&] { q.Offer(42); });
  EXPECT_EQ(q.Receive(Token::WithTimeout(Token(), 10s)), 42);
  producer.join();

  Token tok = Token::WithCancel(Token());
  std::thread canceller([&] { tok.Cancel(); });
  EXPECT_FALSE(q.Receive(tok));
  canceller.join();

  // With no item coming, Receive gives up once the 20 ms deadline passes.
  EXPECT_FALSE(q.Receive(Token::WithTimeout(Token(), 20ms)));

  Signal stop;
  std::thread stopper([&] { stop.Fire(); });
  // A fired Signal also ends the wait with nothing.
  EXPECT_FALSE(q.Receive(Token(), &stop));
  stopper.join();
}

TEST(Queue, ConcurrentPublishersNeverBlock) {
  Queue<int> q(32, Overflow::DropOldest);
  std::vector<std::thread> pubs;
  for (int p = 0; p < 4; ++p) {
    pubs.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) q.Offer(p * 1000 + i);
    });
  }
  for (auto& t : pubs) t.join();
  // Four threads offer 4000 items in all, and the queue ends up holding exactly its capacity of
  // 32.
  EXPECT_EQ(q.Size(), 32u);
}

}  // namespace
}  // namespace quarlo
