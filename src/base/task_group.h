// Owns background threads: every task started here is joined by Wait() or by
// the destructor, so no thread outlives the object that started it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quarlo {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every task started so far (and any they start meanwhile). Must not
  // be called from one of the group's own tasks.
  void Wait();
  // Number of tasks that have not finished yet.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked(std::list<Task>& finished);

  mutable std::mutex mu;
  std::list<Task> tasks_;
};

}  // namespace quarlo
