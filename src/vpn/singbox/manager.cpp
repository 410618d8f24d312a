#include "vpn/singbox/manager.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "vpn/singbox/clash_api.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/engine_record.h"

namespace quarlo::vpn::singbox {
namespace {

std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// One Connect's start-up, so that a Disconnect can abandon it.
struct Manager::StartAttempt {
  StartAttempt(Token start, Token caller) : startTok(std::move(start)), callerScope(std::move(caller)) {}
  Token startTok;     // the start's own budget; not derived from the caller's token
  Token callerScope;  // the caller's token, as consulted between attempts
  Signal finished;    // fired when Connect has settled the outcome
  bool abandoned = false;  // guarded by the manager's mu
  // A reconnect attempt: the engine must pass a liveness check before its
  // hand-over, or the attempt has failed.
  bool checkFirst = false;
};

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

std::unique_ptr<Manager> NewManager(ManagerOptions opts) { return std::make_unique<Manager>(std::move(opts)); }

// ---------------------------------------------------------------------------
// Construction, publishing, the public calls.

Manager::Manager(ManagerOptions o)
    : opts(std::move(o)),
      launcher(opts, tasks),
      events(std::make_shared<SnapshotQueue>(EventQueueCapacity, Overflow::DropOldest)),
      life(Token::WithCancel(Token())),
      reconnectStop(Token::WithCancel(Token())),
      reconnectWake(Token::WithCancel(Token())) {
  {
    std::lock_guard lock(mu);
    SetStateLocked(StateDisconnected, std::string(StatusDisconnected));
    emitLocked();
  }
  // An engine a crashed run left behind goes before anything else happens.
  if (Error err = launcher.EndLeftover()) Log("[singbox] " + err.Text());
}

Manager::~Manager() {
  Close();
  tasks.Wait();
}

void Manager::SetStateLocked(ConnectionState state, std::string status) {
  snapshot.State = state;
  snapshot.StatusText = std::move(status);
  snapshot.UpdatedAt = std::chrono::system_clock::now();
  // Rates belong to a running tunnel and end with it; the totals stay, and
  // "disconnecting" still shows the last rates until the engine is gone.
  if (state == StateDisconnected || state == StateError) {
    snapshot.Traffic.UploadBytesPerSec = 0;
    snapshot.Traffic.DownloadBytesPerSec = 0;
  }
}

void Manager::emitLocked() {
  // Never waits: a full queue loses its oldest snapshot, and after Close the
  // queue refuses everything.
  snapshot.Recovering = recovering;
  events->Offer(snapshot);
}

std::shared_ptr<SnapshotQueue> Manager::Events() { return events; }

vpn::Snapshot Manager::Snapshot() const {
  std::lock_guard lock(mu);
  return snapshot;
}

bool Manager::Recovering() const {
  std::lock_guard lock(mu);
  return recovering;
}

Error Manager::Connect(const Token& tok, const ConnectConfig& cfg) { return Connect(tok, cfg, nullptr); }

Error Manager::Connect(const Token& tok, const ConnectConfig& cfg, const Token* recovery) {
  if (IsBlank(cfg.VLESSURI)) return Error("empty vless URI");
  std::shared_ptr<StartAttempt> attempt;
  {
    std::lock_guard lock(mu);
    if (closed) return Error("vpn manager is closed");
    // A loop that a disconnect (or a newer loss) ended starts nothing.
    if (recovery && recovery->Done()) return ErrCanceled;
    if (snapshot.State == StateConnected || snapshot.State == StateConnecting) return ErrAlreadyConnected;
    if (snapshot.State == StateDisconnecting) return Error("disconnect in progress");
    if (!recovery && !cfg.AutoReconnect && recovering) {
      // A connect by hand without auto-reconnect ends the recovery.
      recovering = false;
      reconnectStop.Cancel();
    }
    lastConfig = cfg;
    autoReconnect = cfg.AutoReconnect;
    manualStop = false;
    ++connectEpoch;
    attempt = std::make_shared<StartAttempt>(Token::WithTimeout(Token(), opts.StartBudget),
                                             Token::WithCancel(tok));
    // An engine that starts against a dead server is no recovery.
    attempt->checkFirst = recovery && cfg.LivenessChecks && opts.LivenessPeriod > Duration::zero();
    starting = attempt;
    SetStateLocked(StateConnecting, std::string(StatusConnecting));
    emitLocked();
  }

  Error err = startProcess(*attempt, cfg);

  {
    std::lock_guard lock(mu);
    if (starting == attempt) starting.reset();
    if (err) {
      if (attempt->abandoned || closed) {
        // The disconnect that abandoned this start owns the state. Show the
        // stop now, as the supervisor would; its network check follows.
        if (snapshot.State == StateDisconnecting) {
          lastStopAt = SteadyClock::now();
          SetStateLocked(StateDisconnected, std::string(StatusDisconnected));
          emitLocked();
        }
      } else {
        SetStateLocked(StateError,
                       std::string(StatusConnectionFailedPrefix) + classifyAndFormatFailure(err.Text()));
        emitLocked();
      }
    }
  }
  attempt->startTok.Cancel();
  attempt->finished.Fire();
  return err;
}

Error Manager::Disconnect(const Token& tok) { return Disconnect(tok, true); }

Error Manager::Disconnect(const Token& tok, bool networkCheck) {
  std::shared_ptr<platform::Process> proc;
  std::function<void()> cancelRun;
  std::optional<Signal> supervisorDone;
  std::shared_ptr<StartAttempt> start;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    if (snapshot.State == StateDisconnected) return ErrNotConnected;
    manualStop = true;
    autoReconnect = false;
    recovering = false;
    SetStateLocked(StateDisconnecting, std::string(StatusDisconnecting));
    emitLocked();
    // Only what stops the engine is taken: the run itself stays until the
    // supervisor reports its end, which it then knows for its own.
    proc = run.cmd;
    cancelRun = run.runCancel;
    supervisorDone = supervised;
    start = starting;
    if (start) start->abandoned = true;
    reconnectStop.Cancel();
    epoch = connectEpoch;
  }
  if (start) {
    start->startTok.Cancel();
    start->callerScope.Cancel();
  }
  if (cancelRun) cancelRun();
  // An engine that already ended is fine here.
  if (proc) proc->Kill();
  if (start && !start->finished.Wait(tok)) return tok.Err();
  // The supervisor, not just the exit: its "disconnected" must come before
  // the final status below, never after it.
  if (supervisorDone && !supervisorDone->Wait(tok)) return tok.Err();

  bool passed = true;
  if (networkCheck) passed = opts.NetworkCheck ? opts.NetworkCheck() : postDisconnectNetworkCheck(opts.Probes);
  finalizeDisconnectedStatus(passed, epoch);
  return Error();
}

void Manager::finalizeDisconnectedStatus(bool passed, uint64_t epoch) {
  std::lock_guard lock(mu);
  // A connect accepted meanwhile (after the supervisor reported the stop)
  // owns the state now; this outcome is old news.
  if (connectEpoch != epoch) return;
  SetStateLocked(StateDisconnected,
                 std::string(passed ? StatusDisconnected : StatusDisconnectedCheckFailed));
  snapshot.Traffic = TrafficStats{};
  lastStopAt = SteadyClock::now();
  emitLocked();
}

Error Manager::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return Error();
    closed = true;
    recovering = false;
  }
  life.Cancel();
  Disconnect(Token::WithTimeout(Token(), opts.CloseBudget), /*networkCheck=*/false);
  events->Close();
  tasks.Wait();
  return Error();
}

// ---------------------------------------------------------------------------
// Start-up.

Error Manager::startProcess(StartAttempt& attempt, const ConnectConfig& cfg) {
  std::optional<SteadyClock::time_point> lastStop;
  {
    std::lock_guard lock(mu);
    lastStop = lastStopAt;
  }
  if (Error err = launcher.waitWindowsTUNCooldown(attempt.startTok, lastStop)) return err;
  // Two engines would fight over the routes and the adapter.
  if (Error err = launcher.EndLeftover()) return err;

  std::string base;
  {
    std::lock_guard lock(mu);
    std::string preferred = TrimSpace(preferredTUN);
    // The next name after the last one used: the old adapter may linger.
    base = preferred.empty() ? std::string(kDefaultTunInterfaceName)
                             : tunInterfaceNameForAttempt(preferred, 2);
  }

  const int attempts = std::max(1, opts.StartAttempts);
  for (int i = 1; i <= attempts; ++i) {
    std::string name = tunInterfaceNameForAttempt(base, i);
    auto started = launcher.startProcessOnce(attempt.startTok, cfg, name);
    if (started && attempt.checkFirst) {
      if (Error err = launcher.CheckTunnel(attempt.startTok, *started)) {
        DiscardStarted(*started, "[stop] tunnel check failed: " + err.Text());
        return err;
      }
    }
    if (started) return HandOver(attempt, std::move(*started), name);
    Error err = started.error();

    if (Error ended = attempt.callerScope.Err()) return ended;
    if (!shouldRetrySingboxStart(err) || i == attempts) return err;
    Duration delay = isTunInterfaceConflictError(err) ? opts.TunConflictRetryDelay : i * opts.RetryDelayStep;
    Log("[singbox] startup attempt " + std::to_string(i) + "/" + std::to_string(attempts) +
        " failed (interface=" + name + "), retrying in " + FormatDuration(delay) +
        " with fresh ports/interface: " + RedactLink(err.Text(), cfg.VLESSURI));
    // The delay ends early with the caller's token or the start's budget.
    Token delayTok = Token::WithCancel(attempt.callerScope);
    if (auto dl = attempt.startTok.Deadline()) delayTok = Token::WithDeadline(attempt.callerScope, *dl);
    SleepFor(opts, delayTok, delay);
    if (Error ended = attempt.callerScope.Err()) return ended;
    // Starting another engine past the budget would only be killed at once.
    if (Error ended = attempt.startTok.Err()) return Wrap("sing-box failed to start", ended);
  }
  return Error("sing-box failed to start");
}

Error Manager::HandOver(StartAttempt& attempt, startedProcess p, const std::string& interfaceName) {
  bool wasClosed;
  {
    std::lock_guard lock(mu);
    wasClosed = closed;
    if (!attempt.abandoned && !closed) {
      run = EngineRun{.cmd = p.cmd,
                      .runCancel = p.runCancel,
                      .configPath = p.configPath,
                      .apiPort = p.apiPort,
                      .logFile = p.logFile,
                      .stderrTail = p.stderrTail,
                      .processDone = p.processDone,
                      .lossStatus = std::nullopt,
                      .livenessWake = Token::WithCancel(Token())};
      Signal supervisorDone;
      supervised = supervisorDone;
      preferredTUN = interfaceName;
      recovering = false;
      SetStateLocked(StateConnected, std::string(StatusConnected));
      emitLocked();
      // Started under the lock: nobody sees "connected" before the
      // supervisor of this engine exists.
      tasks.Go([this, done = p.processDone, log = p.logFile, supervisorDone, epoch = connectEpoch,
                dir = p.runtimeDir, pid = p.cmd->Pid()] {
        watchProcess(done, log, supervisorDone, epoch);
        RemoveEngineRecord(dir, pid);
      });
      tasks.Go([this, runTok = p.runCtx, done = p.processDone] { pollTraffic(runTok, done); });
      if (lastConfig.LivenessChecks && opts.LivenessPeriod > Duration::zero()) {
        tasks.Go([this, runTok = p.runCtx, done = p.processDone, checked = attempt.checkFirst] {
          WatchLiveness(runTok, done, checked);
        });
      }
      return Error();
    }
  }
  // A disconnect came first: this engine must not outlive the start.
  DiscardStarted(p, "[stop] manual=true closed=" + BoolText(wasClosed));
  return ErrCanceled;
}

void Manager::DiscardStarted(startedProcess& p, const std::string& why) {
  launcher.Discard(p, why);
  std::lock_guard lock(mu);
  lastStopAt = SteadyClock::now();
}

// ---------------------------------------------------------------------------
// Supervision.

void Manager::watchProcess(std::shared_ptr<ProcessExitSlot> done, std::shared_ptr<TunnelLogFile> runLog,
                           Signal supervisorDone, uint64_t epoch) {
  bool reconnect;
  ConnectConfig cfg;
  {
    std::lock_guard lock(mu);
    reconnect = autoReconnect;
    cfg = lastConfig;
  }

  // Every stop path kills the engine, so this wait ends.
  ProcessExitResult exit = done->Wait(Token()).value_or(ProcessExitResult{});

  std::function<void()> cancelRun;
  std::string marker = "[exit] err=" + (exit.Err ? exit.Err.Text() : "<nil>");
  {
    std::lock_guard lock(mu);
    const bool ours = run.processDone == done;
    EngineRun ended;
    if (ours) ended = std::exchange(run, EngineRun{});
    cancelRun = std::move(ended.runCancel);
    lastStopAt = SteadyClock::now();
    // Once a newer connect took over after this engine was given up, its end
    // is no news to anyone.
    const bool news = ours && connectEpoch == epoch;
    if (news && (manualStop || closed)) {
      marker = "[stop] manual=" + BoolText(manualStop) + " closed=" + BoolText(closed);
      SetStateLocked(StateDisconnected, std::string(StatusDisconnected));
      emitLocked();
    } else if (news) {
      std::string tail = ended.stderrTail ? ended.stderrTail->String() : std::string();
      SetStateLocked(StateError, ended.lossStatus ? *ended.lossStatus
                                                  : std::string(StatusConnectionLostPrefix) +
                                                        classifyAndFormatFailure(formatProcessFailure(exit, tail)));
      // Whoever sees this "error" sees the recovery that follows it too.
      recovering = reconnect;
      emitLocked();
      if (reconnect) {
        // One loop at a time: a loop left from an earlier loss ends here.
        reconnectStop.Cancel();
        reconnectStop = Token::WithCancel(life);
        tasks.Go([this, cfg, stop = reconnectStop] { reconnectLoop(cfg, stop); });
      }
    }
  }
  CloseTunnelLog(runLog, marker);
  if (cancelRun) cancelRun();
  supervisorDone.Fire();
}

void Manager::reconnectLoop(ConnectConfig cfg, Token stop) {
  // However the loop ends, the recovery ends with it, unless a newer loss
  // took over (it cancelled `stop` and runs a loop of its own) or a stop
  // ended it already.
  struct EndRecovery {
    Manager& m;
    const Token& stop;
    ~EndRecovery() {
      std::lock_guard lock(m.mu);
      if (!stop.Done()) m.recovering = false;
    }
  } ending{*this, stop};

  ReconnectPlan plan(cfg, static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const std::string n = std::to_string(plan.Candidates());
  for (;;) {
    const ReconnectPlan::AttemptStep step = plan.Next();
    // CheckLiveness cuts the back-off short (the network came back).
    SleepFor(opts, NewReconnectWake(stop), step.delay);
    if (!ReconnectAllowed(stop)) return;
    ConnectConfig req = cfg;
    req.VLESSURI = step.link;
    Error err = Connect(Token::WithTimeout(Token(), opts.ReconnectAttemptBudget), req, &stop);
    // Up again, or a disconnect abandoned the attempt: nothing left to do.
    if (!err || stop.Done()) return;
    if (Is(err, ErrAlreadyConnected)) {
      if (ConnectedByHand(stop)) return;
      continue;
    }
    Log("[reconnect] attempt=" + std::to_string(step.attempt) + " failed using candidate=" +
        std::to_string(step.candidate) + "/" + n + ": " + RedactLink(err.Text(), req.VLESSURI));
    if (plan.Failed()) {
      Log("[reconnect] switching to failover candidate " + std::to_string(plan.Candidate()) + "/" + n + " after " +
          std::to_string(plan.FailuresPerCandidate()) + " consecutive failures");
    }
  }
}

Token Manager::NewReconnectWake(const Token& stop) {
  std::lock_guard lock(mu);
  reconnectWake = Token::WithCancel(stop);
  return reconnectWake;
}

bool Manager::ReconnectAllowed(const Token& stop) const {
  std::lock_guard lock(mu);
  return !closed && !manualStop && autoReconnect && !stop.Done();
}

bool Manager::ConnectedByHand(const Token& stop) const {
  // Someone connects by hand. Only a connection that is up ends the loop; a
  // manual start that fails leaves the loop in charge.
  std::shared_ptr<StartAttempt> other;
  {
    std::lock_guard lock(mu);
    other = starting;
  }
  if (other && !other->finished.Wait(stop)) return true;
  std::lock_guard lock(mu);
  if (snapshot.State != StateConnected) return false;
  Log("[reconnect] connected meanwhile; reconnecting ends");
  return true;
}

// ---------------------------------------------------------------------------
// What the watchers see and report.

std::optional<Manager::WatchedEngine> Manager::EngineToWatch(const std::shared_ptr<ProcessExitSlot>& done) const {
  std::lock_guard lock(mu);
  if (run.processDone != done) return std::nullopt;
  return WatchedEngine{.apiPort = run.apiPort, .livenessWake = run.livenessWake};
}

Manager::RunStanding Manager::WatchedStanding(const std::shared_ptr<ProcessExitSlot>& done, Token* renewWake) {
  std::lock_guard lock(mu);
  if (run.processDone != done) return RunStanding::gone;
  if (renewWake) {
    run.livenessWake = Token::WithCancel(Token());
    *renewWake = run.livenessWake;
  }
  return snapshot.State == StateConnected ? RunStanding::serving : RunStanding::idle;
}

void Manager::StoreTraffic(const std::shared_ptr<ProcessExitSlot>& done, const ClashTrafficStats& stats) {
  std::lock_guard lock(mu);
  // The state may have moved on during the read; its figures are then stale.
  if (snapshot.State != StateConnected || run.processDone != done) return;
  ApplyTrafficFigures(snapshot.Traffic, stats);
  snapshot.UpdatedAt = std::chrono::system_clock::now();
  emitLocked();
}

void Manager::handleRuntimeAPIFailure(const Error& err, const std::shared_ptr<ProcessExitSlot>& done) {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(mu);
    if (snapshot.State != StateConnected || run.processDone != done) return;
    proc = run.cmd;
    std::string status(StatusRuntimeAPIUnavailable);
    if (err) status += " " + trimErrorLine(err.Text(), 180);
    SetStateLocked(StateError, std::move(status));
    emitLocked();
  }
  // The supervisor then reports the exit with its own reason and reconnects.
  if (proc) proc->Kill();
}

void Manager::CheckLiveness(std::string_view why) {
  std::lock_guard lock(mu);
  if (snapshot.State == StateConnected && run.processDone && lastConfig.LivenessChecks &&
      opts.LivenessPeriod > Duration::zero()) {
    Log("[liveness] check now: " + std::string(why));
    run.livenessWake.Cancel();
  } else if (recovering) {
    Log("[reconnect] next attempt now: " + std::string(why));
    reconnectWake.Cancel();
  }
}

void Manager::DeclareTunnelDead(const std::shared_ptr<ProcessExitSlot>& done) {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(mu);
    if (snapshot.State != StateConnected || run.processDone != done) return;
    proc = run.cmd;
    run.lossStatus = std::string(StatusTunnelUnreachable);
  }
  Log("[liveness] no traffic passes through the tunnel; the engine is stopped");
  // The supervisor reports the end with the status above and recovers.
  if (proc) proc->Kill();
}

}  // namespace quarlo::vpn::singbox
