// Collects what a network event watcher reports, for the tests on both OSes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/network_events.h"

namespace quarlo::platform::testing {

// Stops the watcher on another thread; false when that took longer than
// `limit` (a read that nothing ends would hang the stop).
inline bool StopsWithin(std::unique_ptr<NetworkEventWatcher>& w,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::promise<void> done;
  std::future<void> stopped = done.get_future();
  std::thread stopper([&] {
    w.reset();
    done.set_value();
  });
  const bool inTime = stopped.wait_for(limit) == std::future_status::ready;
  stopper.join();
  return inTime;
}

class EventLog {
 public:
  OsEventCallback Sink() {
    return [this](const OsEvent& ev) {
      std::lock_guard lock(mu);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }

  // Waits until some event from index `from` on satisfies `pred`; the index
  // after it, or -1 after `limit`.
  int WaitFor(size_t from, const std::function<bool(const OsEvent&)>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    int found = -1;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = static_cast<int>(i) + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<OsEvent> All() const {
    std::lock_guard lock(mu);
    return events_;
  }
  size_t Size() const {
    std::lock_guard lock(mu);
    return events_.size();
  }

 private:
  mutable std::mutex mu;
  std::condition_variable cv_;
  std::vector<OsEvent> events_;
};

inline std::function<bool(const OsEvent&)> ChangeMentioning(std::string text) {
  return [text = std::move(text)](const OsEvent& ev) {
    return ev.kind == OsEventKind::NetworkChanged && ev.detail.find(text) != std::string::npos;
  };
}

inline std::function<bool(const OsEvent&)> EventOfKind(OsEventKind kind) {
  return [kind](const OsEvent& ev) { return ev.kind == kind; };
}

}  // namespace quarlo::platform::testing
