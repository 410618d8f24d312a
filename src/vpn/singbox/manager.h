// The engine manager: the state machine behind the connection-manager
// interface. It starts the engine (up to four attempts, fresh port and
// interface name each), supervises it, turns an unexpected exit into "error"
// with a readable reason, reconnects with back-off and failover between
// links, and publishes every change as a snapshot.
//
// States: "disconnected" -> "connecting" -> "connected"; a failed start ->
// "error"; a lost engine -> "error" (and the reconnect loop when asked for:
// it waits in "error", each attempt is a Connect with its own "connecting"
// and, when it fails, "error"); a Connect by hand is allowed in "error";
// any state but "disconnected" -> "disconnecting" on Disconnect ->
// "disconnected". A Disconnect during "connecting" abandons the start: the
// engine it may have started is killed and never reported "connected".
//
// While connected, the engine is asked every LivenessPeriod (at once after
// a connect, and on CheckLiveness) to fetch a URL through the tunnel's
// outbound; after a failed check the next comes LivenessRetryPeriod later,
// and after LivenessFailureLimit failures in a row the tunnel counts as
// dead: the engine is killed and its end reported as a lost connection.
//
// An attempt of the reconnect loop is checked the same way before it counts:
// the engine that came up must pass one check, still in "connecting", or it
// is stopped and the attempt has failed (and counts towards failing over to
// the next link). So a recovery ends, and "connected" is published, only
// once traffic passes again.
//
// The engine never outlives its supervisor: it is bound to this process's
// life (a job object on Windows, the parent-death signal on Linux), and its
// id and executable are recorded in the runtime folder ("engine.pid") so
// that an engine the kernel would not end with us (one with file
// capabilities) is ended by the next start, and before every connect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/token.h"
#include "platform/process.h"
#include "vpn/connection.h"
#include "vpn/singbox/clash_api.h"
#include "vpn/singbox/engine_launch.h"
#include "vpn/singbox/engine_watchers.h"
#include "vpn/singbox/failure.h"
#include "vpn/singbox/manager_options.h"
#include "vpn/singbox/probes.h"
#include "vpn/singbox/reconnect_plan.h"
#include "vpn/singbox/runtime_log.h"

namespace quarlo::vpn::singbox {

// The engine that runs, from its hand-over until its supervisor saw it end;
// handed over and cleared whole. `processDone` tells one engine from the
// next: news about an engine that is no longer the run is dropped.
struct EngineRun {
  std::shared_ptr<platform::Process> cmd;
  std::function<void()> runCancel;  // ends the run token and kills the engine
  std::string configPath;
  int apiPort = 0;
  std::shared_ptr<TunnelLogFile> logFile;
  std::shared_ptr<tailBuffer> stderrTail;
  std::shared_ptr<ProcessExitSlot> processDone;
  // Status to report when this engine ends: set when the manager kills it
  // for a reason of its own.
  std::optional<std::string> lossStatus;
  // Wakes this engine's liveness checker for a check now; replaced after
  // every wake.
  Token livenessWake;
};

class Manager final : public vpn::Manager {
 public:
  explicit Manager(ManagerOptions opts = {});
  // Closes the manager and joins every task it started.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Disconnects (waiting at most CloseBudget for the engine, without the
  // network check: nobody reads its outcome), ends the event queue and joins
  // the manager's tasks. Must not be called from a snapshot
  // consumer that the manager itself waits on; never from the manager's own
  // tasks.
  Error Close() override;
  Error Connect(const Token& tok, const ConnectConfig& cfg) override;
  Error Disconnect(const Token& tok) override;
  std::shared_ptr<SnapshotQueue> Events() override;
  vpn::Snapshot Snapshot() const override;
  // While connected: one liveness check now. While recovering: the next
  // reconnect attempt now rather than after its back-off.
  void CheckLiveness(std::string_view why) override;
  // True from a loss that starts the reconnect loop (set with its "error")
  // until the loop ends: connected again, stopped, closed, or a connect by
  // hand without auto-reconnect.
  bool Recovering() const override;

 private:
  struct StartAttempt;

  Error Disconnect(const Token& tok, bool networkCheck);
  // Connect; `recovery` is the reconnect loop's stop token when the loop
  // calls: a loop that was stopped starts nothing.
  Error Connect(const Token& tok, const ConnectConfig& cfg, const Token* recovery);

  // Start-up: the attempts of one Connect (each one by the launcher), the
  // hand-over of the engine that came up.
  Error startProcess(StartAttempt& attempt, const ConnectConfig& cfg);
  Error HandOver(StartAttempt& attempt, startedProcess p, const std::string& interfaceName);
  // Ends an engine that is not handed over; `why` goes to its log.
  void DiscardStarted(startedProcess& p, const std::string& why);

  // Supervision.
  void watchProcess(std::shared_ptr<ProcessExitSlot> done, std::shared_ptr<TunnelLogFile> runLog,
                    Signal supervised, uint64_t epoch);
  void reconnectLoop(ConnectConfig cfg, Token stop);
  // A fresh token for the loop's next back-off, for CheckLiveness to end.
  Token NewReconnectWake(const Token& stop);
  bool ReconnectAllowed(const Token& stop) const;
  // The loop met a connect by hand: true once that one is up (or `stop`
  // ended the wait for it), false when it failed.
  bool ConnectedByHand(const Token& stop) const;
  void finalizeDisconnectedStatus(bool passed, uint64_t epoch);

  // The watchers of a running engine (engine_watchers.cpp). They take no
  // lock: they see and report through the calls after them.
  void pollTraffic(Token runCtx, std::shared_ptr<ProcessExitSlot> done);
  // `checked`: the engine passed a check just before its hand-over, so the
  // first one here waits a period.
  void WatchLiveness(Token runCtx, std::shared_ptr<ProcessExitSlot> done, bool checked);

  struct WatchedEngine {
    int apiPort = 0;
    Token livenessWake;
  };
  // The engine a watcher was started for, while it is still the run.
  std::optional<WatchedEngine> EngineToWatch(const std::shared_ptr<ProcessExitSlot>& done) const;
  // gone: `done` is no longer the run; idle: it is, but not "connected".
  enum class RunStanding { gone, idle, serving };
  // With `renewWake`, a used-up liveness wake is replaced by a fresh one.
  RunStanding WatchedStanding(const std::shared_ptr<ProcessExitSlot>& done, Token* renewWake);
  // Stores a read's figures and publishes them, unless the state moved on
  // during the read.
  void StoreTraffic(const std::shared_ptr<ProcessExitSlot>& done, const ClashTrafficStats& stats);
  // The control API fell silent: "error" now, and the engine is killed.
  void handleRuntimeAPIFailure(const Error& err, const std::shared_ptr<ProcessExitSlot>& done);
  // No traffic passes: the engine is killed and its end reported as a loss.
  void DeclareTunnelDead(const std::shared_ptr<ProcessExitSlot>& done);

  void SetStateLocked(ConnectionState state, std::string status);
  void emitLocked();

  const ManagerOptions opts;
  const EngineLauncher launcher;
  // The queue has a lock of its own.
  const std::shared_ptr<SnapshotQueue> events;
  // Ends with Close.
  const Token life;

  // Guards every member from here to `tasks`, and the `abandoned` flag of
  // the start under way. It is the manager's only lock, and only manager.cpp
  // takes it: the watchers (engine_watchers.cpp) see and report through
  // calls of the manager, and the launcher (engine_launch.cpp) is handed
  // what it needs. Never held across I/O, a process start, a sleep or a
  // wait. Under it the manager touches only things with short locks of their
  // own (the event queue, tokens, signals, the task group, the logger), none
  // of which calls back into the manager: mu always comes first.
  mutable std::mutex mu;
  vpn::Snapshot snapshot;
  EngineRun run;
  // Fired once the supervisor has recorded the end of the latest engine.
  // Outlives its run: a Disconnect that meets a run just ended still waits
  // for the supervisor's last words.
  std::optional<Signal> supervised;
  ConnectConfig lastConfig;
  bool manualStop = false;
  bool closed = false;
  bool autoReconnect = false;
  std::string preferredTUN;
  std::optional<SteadyClock::time_point> lastStopAt;
  // The start under way, so that a Disconnect can abandon it.
  std::shared_ptr<StartAttempt> starting;
  // Counts accepted connects: news about an engine is dropped once a newer
  // connect was accepted, and so is the status of an outdated disconnect.
  uint64_t connectEpoch = 0;
  // Ends the current reconnect loop's sleep; at most one loop runs.
  Token reconnectStop;
  // A reconnect loop is bringing a lost tunnel back (see Recovering); it ends
  // with a hand-over, which for the loop's own attempts comes only after a
  // passed check.
  bool recovering = false;
  // Ends the reconnect loop's current back-off early (a fresh one per sleep).
  Token reconnectWake;

  // Last member: joined first on destruction, while everything it touches
  // still exists.
  TaskGroup tasks;
};

// A manager with the product's delays and targets.
std::unique_ptr<Manager> NewManager();
std::unique_ptr<Manager> NewManager(ManagerOptions opts);

}  // namespace quarlo::vpn::singbox
