// The network guard as the user's wish: raised when the user connects, kept
// through every state the manager passes while it brings the tunnel back
// (connecting, error, the back-off, failover), lifted when the user
// disconnects or the coordinator closes. One task of its own raises and
// lifts it, in the order asked, so no lock is held while the helper starts;
// callers wait for their own wish to be carried out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task_group.h"
#include "platform/network_guard.h"

namespace quarlo::core {

// What the window says once when the guard cannot be raised; %s is the
// reason (the guard's own, in English).
inline constexpr std::string_view kGuardProblemText =
    "Блокировка трафика при обрыве VPN не включилась: пока VPN переподключается, трафик может идти мимо "
    "туннеля. Причина: ";

struct GuardStatus {
  bool Holding = false;  // the block holds now
  // Set when the last raise failed: kGuardProblemText and the reason.
  std::string Problem;
};

class GuardKeeper {
 public:
  using Factory = std::function<std::unique_ptr<platform::NetworkGuard>()>;
  // `newGuard` is called once, at the first raise; a factory that gives none
  // means this system has no guard.
  explicit GuardKeeper(Factory newGuard);
  // Lifts the block and joins the task.
  ~GuardKeeper();
  GuardKeeper(const GuardKeeper&) = delete;
  GuardKeeper& operator=(const GuardKeeper&) = delete;

  // Raises the block and returns once it holds, or with the reason it
  // cannot (also logged, and kept as the status's problem). `ticket`
  // identifies this wish for ReleaseIf.
  Error Hold(uint64_t& ticket);
  // Lifts the block and returns once it is lifted.
  void Release();
  // Lifts the block unless another wish came after the one `ticket` names.
  void ReleaseIf(uint64_t ticket);
  // The engine's tunnel interface came up; returns once the guard lets it
  // through (or could not: that is logged).
  void TunnelUp(std::string_view interfaceName);
  GuardStatus Status() const;

 private:
  void Run();
  // Waits until the wish numbered `seq` was carried out; holds `lock`.
  void WaitDoneLocked(std::unique_lock<std::mutex>& lock, uint64_t seq);

  const Factory newGuard_;

  mutable std::mutex mu;
  std::condition_variable changed_;
  bool wantHeld_ = false;   // guarded by mu: the latest wish
  uint64_t wantSeq_ = 0;    // guarded by mu: counts wishes
  uint64_t doneSeq_ = 0;    // guarded by mu: the latest wish carried out
  Error lastErr_;           // guarded by mu: the outcome of that wish
  std::string tunnel_;      // guarded by mu: the interface to let through
  uint64_t tunnelSeq_ = 0;  // guarded by mu
  uint64_t tunnelDone_ = 0;  // guarded by mu
  std::string problem_;     // guarded by mu
  bool closing_ = false;    // guarded by mu
  // Made by the task at the first raise; read by Status under mu.
  std::shared_ptr<platform::NetworkGuard> guard_;

  TaskGroup task_;  // last: joined first
};

}  // namespace quarlo::core
