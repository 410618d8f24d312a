/*
 * Runs each task on its own std::thread, tracked in tasks_ with a shared done flag. Go joins
 * entries already marked done before adding its own; Wait joins everything, looping until the list
 * stays empty.
 */
#include "base/task_group.h"

#include <atomic>

namespace quarlo {

void TaskGroup::ReapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The acquire load pairs with the thread's release store, which happens only after fn has
    // returned.
    if (it->done->load(std::memory_order_acquire)) {
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  {
    std::lock_guard lock(mu);
    ReapLocked(finished);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true, std::memory_order_release);
                          }),
                          done});
  }
  // Finished threads are joined outside the lock; they have returned already.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu);
      if (tasks_.empty()) return;
      // Tasks started by running tasks during these joins land in the fresh tasks_, so the loop
      // goes round again.
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

}  // namespace quarlo
