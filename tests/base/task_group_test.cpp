/*
 * Checks that Wait and the destructor of a TaskGroup return only after every task passed to Go has
 * ended, even a task started by another task.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/token.h"

namespace quarlo {
namespace {

TEST(TaskGroup, WaitJoinsEveryTask) {
  std::atomic<int> ran{0};
  TaskGroup g;
  for (int i = 0; i < 50; ++i) g.Go([&] { ran++; });
  g.Wait();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, DestructorJoinsBlockedTask) {
  Token stop = Token::WithCancel(Token());
  std::atomic<bool> finished{false};
  {
    TaskGroup g;
    g.Go([&] {
      stop.Wait();
      finished = true;
    });
    EXPECT_EQ(g.Running(), 1u);
    // Cancelling before the scope closes lets the destructor's join see the blocked task finish.
    stop.Cancel();
  }
  EXPECT_TRUE(finished);
}

TEST(TaskGroup, TasksMayStartTasks) {
  std::atomic<int> ran{0};
  TaskGroup g;
  g.Go([&] {
    ran++;
    g.Go([&] { ran++; });
  });
  g.Wait();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace quarlo
