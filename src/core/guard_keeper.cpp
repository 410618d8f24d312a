/*
 * Runs one worker task that carries out guard requests in order, so no caller holds the mutex
 * while the guard is raised, lifted or told about a tunnel. Hold, Release and ReleaseIf each take
 * the next wantSeq_ number and wait until Run has set doneSeq_ to at least that number. TunnelUp
 * does the same with tunnelSeq_ and tunnelDone_. Run acts only on the latest wish, and it serves
 * that wish before a pending tunnel notice. The destructor sets closing_, which wakes every waiter
 * and makes Run release the guard before the task is joined.
 */
#include "core/guard_keeper.h"

#include "base/log.h"

namespace quarlo::core {

GuardKeeper::GuardKeeper(Factory newGuard) : newGuard_(std::move(newGuard)) {
  task_.Go([this] { Run(); });
}

GuardKeeper::~GuardKeeper() {
  {
    std::lock_guard lock(mu);
    closing_ = true;
  }
  changed_.notify_all();
  task_.Wait();
}

void GuardKeeper::WaitDoneLocked(std::unique_lock<std::mutex>& lock, uint64_t seq) {
  // Checking closing_ here lets a waiter return during destruction even though its wish was never
  // carried out.
  changed_.wait(lock, [&] { return doneSeq_ >= seq || closing_; });
}

Error GuardKeeper::Hold(uint64_t& ticket) {
  std::unique_lock lock(mu);
  wantHeld_ = true;
  ticket = ++wantSeq_;
  changed_.notify_all();
  WaitDoneLocked(lock, ticket);
  // A later wish may have been carried out in its place: then this one's
  // outcome no longer matters.
  return doneSeq_ == ticket ? lastErr_ : Error();
}

void GuardKeeper::Release() {
  std::unique_lock lock(mu);
  wantHeld_ = false;
  uint64_t seq = ++wantSeq_;
  changed_.notify_all();
  WaitDoneLocked(lock, seq);
}

void GuardKeeper::ReleaseIf(uint64_t ticket) {
  std::unique_lock lock(mu);
  // Only a ticket that is still the latest wish is acted on. For example, Hold takes ticket 3 and
  // a later Release makes wantSeq_ 4, so ReleaseIf(3) returns at once.
  if (wantSeq_ != ticket) return;
  wantHeld_ = false;
  uint64_t seq = ++wantSeq_;
  changed_.notify_all();
  WaitDoneLocked(lock, seq);
}

void GuardKeeper::TunnelUp(std::string_view interfaceName) {
  std::unique_lock lock(mu);
  tunnel_ = std::string(interfaceName);
  uint64_t seq = ++tunnelSeq_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return tunnelDone_ >= seq || closing_; });
}

GuardStatus GuardKeeper::Status() const {
  std::shared_ptr<platform::NetworkGuard> g;
  GuardStatus s;
  {
    std::lock_guard lock(mu);
    g = guard_;
    s.Problem = problem_;
  }
  // Holding() is asked outside mu, on a shared_ptr copy, so Run may replace guard_ at the same
  // time without destroying the object in use.
  s.Holding = g && g->Holding();
  return s;
}

void GuardKeeper::Run() {
  std::unique_lock lock(mu);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || wantSeq_ != doneSeq_ || tunnelSeq_ != tunnelDone_; });
    if (closing_) break;
    std::shared_ptr<platform::NetworkGuard> g = guard_;
    if (wantSeq_ != doneSeq_) {
      // Only the newest wish is read. If a Hold and then a Release both arrive before the task
      // wakes, only the release runs. doneSeq_ then jumps to the release's number, and the Hold
      // returns an empty error.
      const uint64_t seq = wantSeq_;
      const bool want = wantHeld_;
      lock.unlock();
      Error err;
      if (want) {
        // The guard is made lazily, at a raise. If the factory gives none, every later raise calls
        // it again.
        if (!g && newGuard_) g = newGuard_();
        err = g ? g->Raise() : Error("this system has no network guard");
        if (err) Log("network guard unavailable, reconnects are not protected: " + err.Text());
      } else if (g) {
        g->Release();
      }
      lock.lock();
      // A guard that was made is stored even when Raise failed, so the factory is not called for
      // it again.
      if (g) guard_ = g;
      doneSeq_ = seq;
      lastErr_ = err;
      // A release leaves problem_ as it was; only the outcome of a raise sets or clears it.
      if (want) problem_ = err ? std::string(kGuardProblemText) + err.Text() : std::string();
    } else {
      const uint64_t seq = tunnelSeq_;
      const std::string name = tunnel_;
      lock.unlock();
      if (g) {
        if (Error err = g->TunnelUp(name)) Log("network guard: cannot let the tunnel " + name + " through: " + err.Text());
      }
      lock.lock();
      tunnelDone_ = seq;
    }
    changed_.notify_all();
  }
  // Wishes still pending at close are dropped. The guard is moved out under the lock and released
  // without it.
  std::shared_ptr<platform::NetworkGuard> g = std::move(guard_);
  lock.unlock();
  if (g) g->Release();
}

}  // namespace quarlo::core
