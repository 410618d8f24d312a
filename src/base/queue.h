// A bounded queue between one side that must never wait and a consumer that
// may. When full, Offer either drops the oldest queued item (the newest state
// wins) or refuses the new one (what is queued wins).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/token.h"

namespace quarlo {

enum class Overflow { DropOldest, DropNewest };

template <class T>
class Queue {
 public:
  Queue(size_t capacity, Overflow policy) : capacity_(capacity ? capacity : 1), policy_(policy) {}

  // Never blocks. Returns false when the item was not queued (queue closed,
  // or full under DropNewest).
  bool Offer(T item) {
    std::lock_guard lock(mu);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      if (policy_ == Overflow::DropNewest) return false;
      items_.pop_front();
    }
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // Receivers drain what is queued, then get nothing.
  void Close() {
    std::lock_guard lock(mu);
    closed_ = true;
    cv_.notify_all();
  }

  // Waits for an item. Returns nothing when the queue is closed and drained,
  // or when `tok` or `stop` ends first.
  std::optional<T> Receive(const Token& tok = Token(), const Signal* stop = nullptr) {
    bool woke = false;
    auto wake = [&] {
      std::lock_guard lock(mu);
      woke = true;
      cv_.notify_all();
    };
    uint64_t tokId = tok.AddListener(wake);
    uint64_t stopId = stop ? stop->AsToken().AddListener(wake) : 0;
    std::optional<T> out;
    {
      std::unique_lock lock(mu);
      auto ready = [&] { return woke || closed_ || !items_.empty(); };
      if (auto dl = tok.Deadline()) {
        cv_.wait_until(lock, *dl, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (!items_.empty() && !woke && !tok.Done()) {
        out = std::move(items_.front());
        items_.pop_front();
      }
    }
    tok.RemoveListener(tokId);
    if (stop) stop->AsToken().RemoveListener(stopId);
    return out;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  size_t Size() const {
    std::lock_guard lock(mu);
    return items_.size();
  }

  bool Closed() const {
    std::lock_guard lock(mu);
    return closed_;
  }

 private:
  mutable std::mutex mu;
  std::condition_variable cv_;
  std::deque<T> items_;
  const size_t capacity_;
  const Overflow policy_;
  bool closed_ = false;
};

}  // namespace quarlo
