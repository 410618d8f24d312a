#include "vpn/singbox/manager.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "vpn/singbox/binary.h"
#include "vpn/singbox/clash_api.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/engine_command.h"
#include "vpn/singbox/engine_record.h"

namespace quarlo::vpn::singbox {
namespace {

constexpr std::string_view kElevationRequired =
    "tun mode requires elevated permissions: run QuarloTun as administrator/root";

constexpr Duration kDefaultReconnectBase = 10s;
constexpr Duration kMinReconnectBase = 2s;
constexpr Duration kMaxReconnectDelay = 60s;
constexpr Duration kMinJitteredDelay = 500ms;
// The engine answers a delay test within its own timeout; the request waits
// this much longer for that answer.
constexpr Duration kLivenessAnswerMargin = 2s;

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string markerTime() { return formatRFC3339Local(std::chrono::system_clock::now()); }

bool containsAny(std::string_view lower, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (lower.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Error texts may quote a share link whole (a link that fails to parse);
// the user id in it must not reach the log.
std::string redactLink(std::string text, std::string_view link) {
  size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return text;
  size_t at = link.find('@', scheme + 3);
  if (at == std::string_view::npos || at == scheme + 3) return text;
  std::string userInfo(link.substr(scheme + 3, at - scheme - 3));
  for (size_t pos = 0; (pos = text.find(userInfo, pos)) != std::string::npos;) {
    text.replace(pos, userInfo.size(), "<redacted>");
    pos += 10;
  }
  return text;
}

}  // namespace

// One Connect's start-up, so that a Disconnect can abandon it.
struct Manager::startAttempt {
  startAttempt(Token start, Token caller) : startTok(std::move(start)), callerScope(std::move(caller)) {}
  Token startTok;     // the start's own budget; not derived from the caller's token
  Token callerScope;  // the caller's token, as consulted between attempts
  Signal finished;    // fired when Connect has settled the outcome
  bool abandoned = false;  // guarded by the manager's mu
  // A reconnect attempt: the engine must pass a liveness check before its
  // hand-over, or the attempt has failed.
  bool checkFirst = false;
};

// ---------------------------------------------------------------------------
// Free helpers.

bool isTunInterfaceConflictError(const Error& err) {
  if (!err) return false;
  std::string lower = ToLowerASCII(TrimSpace(err.Text()));
  if (lower.empty()) return false;
  return containsAny(lower, {"cannot create a file when that file already exists",
                             "open interface take too much time", "configure tun interface",
                             "a device attached to the system is not functioning"});
}

bool shouldRetrySingboxStart(const Error& err) {
  if (!err) return false;
  std::string lower = ToLowerASCII(TrimSpace(err.Text()));
  if (lower.empty()) return false;
  if (containsAny(lower, {"did not become available within", "address already in use",
                          "only one usage of each socket address", "bind:"})) {
    return true;
  }
  return isTunInterfaceConflictError(err);
}

std::vector<std::string> buildReconnectCandidates(std::string_view primary,
                                                  const std::vector<std::string>& failovers) {
  std::vector<std::string> out;
  auto add = [&](std::string_view link) {
    std::string t = TrimSpace(link);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  add(primary);
  for (const auto& f : failovers) add(f);
  if (out.empty()) out.emplace_back(primary);
  return out;
}

Duration nextReconnectDelay(Duration base, int attempt, std::mt19937_64* rng) {
  if (base <= Duration::zero()) base = kDefaultReconnectBase;
  if (base < kMinReconnectBase) base = kMinReconnectBase;
  attempt = std::clamp(attempt, 1, 6);
  Duration delay = base;
  // Doubling stops at the cap, so that a huge base cannot overflow.
  for (int i = 1; i < attempt && delay <= kMaxReconnectDelay; ++i) delay *= 2;
  if (delay > kMaxReconnectDelay) delay = kMaxReconnectDelay;
  int64_t jitter = delay.count() / 5;
  if (jitter <= 0 || rng == nullptr) return delay;
  std::uniform_int_distribution<int64_t> dist(0, 2 * jitter);
  delay += Duration(dist(*rng) - jitter);
  if (delay < kMinJitteredDelay) delay = kMinJitteredDelay;
  return delay;
}

bool applyTrafficFigures(TrafficStats& t, const clashTrafficStats& s) {
  if (s.TotalUploadBytes >= 0) t.TotalUploadBytes = s.TotalUploadBytes;
  if (s.TotalDownloadBytes >= 0) t.TotalDownloadBytes = s.TotalDownloadBytes;
  if (s.UploadBytesPerSec >= 0) t.UploadBytesPerSec = s.UploadBytesPerSec;
  if (s.DownloadBytesPerSec >= 0) t.DownloadBytesPerSec = s.DownloadBytesPerSec;
  return !s.AllMissing();
}

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

std::unique_ptr<Manager> NewManager(ManagerOptions opts) { return std::make_unique<Manager>(std::move(opts)); }

// ---------------------------------------------------------------------------
// Construction, publishing, the public calls.

Manager::Manager(ManagerOptions o)
    : opts(std::move(o)),
      events(std::make_shared<SnapshotQueue>(EventQueueCapacity, Overflow::DropOldest)),
      reconnectStop(Token::WithCancel(Token())),
      reconnectWake(Token::WithCancel(Token())),
      livenessWake(Token::WithCancel(Token())),
      life(Token::WithCancel(Token())) {
  {
    std::lock_guard lock(mu);
    setStateLocked(StateDisconnected, std::string(StatusDisconnected));
    emitLocked();
  }
  // An engine a crashed run left behind goes before anything else happens.
  if (Error err = endLeftover()) Log("[singbox] " + err.Text());
}

Manager::~Manager() {
  Close();
  tasks.Wait();
}

void Manager::setStateLocked(ConnectionState state, std::string status) {
  snapshot.State = state;
  snapshot.StatusText = std::move(status);
  snapshot.UpdatedAt = std::chrono::system_clock::now();
}

void Manager::emitLocked() {
  // Never waits: a full queue loses its oldest snapshot, and after Close the
  // queue refuses everything.
  snapshot.Recovering = recovering;
  events->Offer(snapshot);
}

Error Manager::sleep(const Token& tok, Duration d) const {
  if (opts.Sleep) return opts.Sleep(tok, d);
  return tok.Sleep(d);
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

Error Manager::Connect(const Token& tok, const ConnectConfig& cfg) { return connect(tok, cfg, nullptr); }

Error Manager::connect(const Token& tok, const ConnectConfig& cfg, const Token* recovery) {
  if (IsBlank(cfg.VLESSURI)) return Error("empty vless URI");
  std::shared_ptr<startAttempt> attempt;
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
    attempt = std::make_shared<startAttempt>(Token::WithTimeout(Token(), opts.StartBudget),
                                             Token::WithCancel(tok));
    // An engine that starts against a dead server is no recovery.
    attempt->checkFirst = recovery && cfg.LivenessChecks && opts.LivenessPeriod > Duration::zero();
    starting = attempt;
    setStateLocked(StateConnecting, std::string(StatusConnecting));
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
          setStateLocked(StateDisconnected, std::string(StatusDisconnected));
          snapshot.Traffic.UploadBytesPerSec = 0;
          snapshot.Traffic.DownloadBytesPerSec = 0;
          emitLocked();
        }
      } else {
        setStateLocked(StateError,
                       std::string(StatusConnectionFailedPrefix) + classifyAndFormatFailure(err.Text()));
        emitLocked();
      }
    }
  }
  attempt->startTok.Cancel();
  attempt->finished.Fire();
  return err;
}

Error Manager::Disconnect(const Token& tok) { return disconnect(tok, true); }

Error Manager::disconnect(const Token& tok, bool networkCheck) {
  std::shared_ptr<platform::Process> proc;
  std::function<void()> cancelRun;
  std::optional<Signal> supervisorDone;
  std::shared_ptr<startAttempt> start;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    if (snapshot.State == StateDisconnected) return ErrNotConnected;
    manualStop = true;
    autoReconnect = false;
    recovering = false;
    setStateLocked(StateDisconnecting, std::string(StatusDisconnecting));
    emitLocked();
    proc = std::move(cmd);
    cmd.reset();
    cancelRun = std::move(runCancel);
    runCancel = nullptr;
    configPath.clear();
    stderrTail.reset();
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
  setStateLocked(StateDisconnected,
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
  disconnect(Token::WithTimeout(Token(), opts.CloseBudget), /*networkCheck=*/false);
  events->Close();
  tasks.Wait();
  return Error();
}

// ---------------------------------------------------------------------------
// Start-up.

Error Manager::waitWindowsTUNCooldown(const Token& startTok) {
  std::optional<SteadyClock::time_point> last;
  {
    std::lock_guard lock(mu);
    last = lastStopAt;
  }
  if (!last || opts.TunCooldown <= Duration::zero()) return Error();
  Duration passed = SteadyClock::now() - *last;
  if (passed >= opts.TunCooldown) return Error();
  Duration remaining = opts.TunCooldown - passed;
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.0f", std::chrono::duration<double, std::milli>(remaining).count());
  Log(std::string("[singbox] waiting ") + ms + "ms before next TUN startup on Windows");
  if (Error err = sleep(startTok, remaining)) return err;
  return startTok.Err();
}

Result<std::string> Manager::runtimeFolder() const {
  if (!opts.RuntimeDir.empty()) return opts.RuntimeDir;
  auto d = runtimeDir();
  if (!d) return fail(wrap("runtime dir", d.error()));
  return *d;
}

std::vector<std::string> Manager::engineLocations() const {
  if (opts.ProgramPath) return binaryCandidatesFor(*opts.ProgramPath);
  auto self = platform::ExecutablePath();
  return binaryCandidatesFor(self ? *self : std::string());
}

Error Manager::endLeftover() {
  auto dir = runtimeFolder();
  if (!dir) return Error();  // no folder, no record
  auto ended = endLeftoverEngine(*dir, engineLocations(), opts.LeftoverWait);
  if (!ended) return ended.error();
  if (*ended) {
    Log("[singbox] ended a leftover engine of an earlier run (pid=" + std::to_string((*ended)->Pid) +
        ", executable=" + (*ended)->Executable + ")");
  }
  return Error();
}

Error Manager::startProcess(startAttempt& attempt, const ConnectConfig& cfg) {
  if (Error err = waitWindowsTUNCooldown(attempt.startTok)) return err;
  // Two engines would fight over the routes and the adapter.
  if (Error err = endLeftover()) return err;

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
    auto started = startProcessOnce(attempt.startTok, cfg, name);
    if (started && attempt.checkFirst) {
      if (Error err = checkTunnel(attempt.startTok, *started)) {
        discardStarted(*started, "[stop] tunnel check failed: " + err.Text());
        return err;
      }
    }
    if (started) return handOver(attempt, std::move(*started), name);
    Error err = started.error();

    if (Error ended = attempt.callerScope.Err()) return ended;
    if (!shouldRetrySingboxStart(err) || i == attempts) return err;
    Duration delay = isTunInterfaceConflictError(err) ? opts.TunConflictRetryDelay : i * opts.RetryDelayStep;
    Log("[singbox] startup attempt " + std::to_string(i) + "/" + std::to_string(attempts) +
        " failed (interface=" + name + "), retrying in " + FormatDuration(delay) +
        " with fresh ports/interface: " + redactLink(err.Text(), cfg.VLESSURI));
    // The delay ends early with the caller's token or the start's budget.
    Token delayTok = Token::WithCancel(attempt.callerScope);
    if (auto dl = attempt.startTok.Deadline()) delayTok = Token::WithDeadline(attempt.callerScope, *dl);
    sleep(delayTok, delay);
    if (Error ended = attempt.callerScope.Err()) return ended;
    // Starting another engine past the budget would only be killed at once.
    if (Error ended = attempt.startTok.Err()) return wrap("sing-box failed to start", ended);
  }
  return Error("sing-box failed to start");
}

Result<startedProcess> Manager::startProcessOnce(const Token& startTok, const ConnectConfig& cfg,
                                                 const std::string& interfaceName) {
  auto port = pickFreeLocalPort();
  if (!port) return fail(port.error());

  auto folder = runtimeFolder();
  if (!folder) return fail(folder.error());
  const std::string dir = *folder;

  auto config = createCachedConfigFileIn(dir, cfg.VLESSURI, *port, cfg.TrafficMode, interfaceName);
  if (!config) return fail(config.error());
  // A disconnect may have abandoned the start meanwhile: nothing more of it
  // may happen, least of all the engine's launch.
  if (Error err = startTok.Err()) return fail(err);

  auto binary = opts.ProgramPath ? resolveBinaryPathFor(*opts.ProgramPath) : resolveBinaryPath();
  if (!binary) {
    // An engine that is missing or fails its pin must not find a ready
    // configuration later.
    platform::RemoveFile(*config);
    return fail(binary.error());
  }

  startedProcess p;
  p.configPath = *config;
  p.apiPort = *port;
  p.runCtx = Token::WithCancel(Token());
  p.stderrTail = std::make_shared<tailBuffer>(kEngineOutputTailBytes);
  if (auto log = openTunnelLogFileIn(dir)) {
    p.logFile = *log;
    p.logFile->Write("\n=== " + markerTime() + " [start] interface=" + interfaceName +
                     " api_port=" + std::to_string(*port) + " ===\n");
  } else {
    Log("[singbox] failed to open runtime log file: " + log.error().Text());
  }

  // Every failure below leaves nothing running; the configuration stays.
  auto cleanup = [&p] {
    p.runCtx.Cancel();
    if (p.logFile) p.logFile->Close();
    p.logFile.reset();
  };

  platform::ProcessOptions command = engineProcessOptions(*binary, p.configPath, dir);
  command.endWithParent = true;
  command.output = [tail = p.stderrTail, log = p.logFile](std::string_view chunk) {
    tail->Write(chunk);
    if (log) log->Write(chunk);
  };
  // The pin check may have taken a while; a disconnect meanwhile means no
  // launch.
  if (Error err = startTok.Err()) {
    cleanup();
    return fail(err);
  }
  auto started = platform::Process::Start(std::move(command));
  if (!started) {
    cleanup();
    return fail(started.error());
  }
  std::shared_ptr<platform::Process> proc = std::move(*started);
  p.cmd = proc;
  p.runtimeDir = dir;
  // Where nothing ties the engine's life to ours (an engine with file
  // capabilities loses the parent-death signal), the next run ends it.
  if (Error err = writeEngineRecord(dir, proc->Pid(), *binary)) {
    Log("[singbox] failed to record the engine process: " + err.Text());
  }
  p.runCancel = [run = p.runCtx, proc] {
    run.Cancel();
    proc->Kill();
  };
  p.processDone = std::make_shared<processExitSlot>();
  tasks.Go([proc, done = p.processDone] {
    Error err = proc->Wait();
    done->Put(exitResultFromWait(err, proc->ExitCode(), proc->TermSignal()));
  });

  Error portErr = waitForPortOrExit(startTok, *p.processDone, *port, opts.PortWait, opts.Readiness);
  if (!portErr) {
    if (opts.EngineStarted) opts.EngineStarted(interfaceName);
    // Neither check blocks the start: an engine whose port is open has started.
    if (Error err = probeTunnelConnectivity(Token::WithTimeout(startTok, opts.WarmupCheckTimeout), opts.Probes)) {
      Log("[singbox] non-blocking tunnel warmup probe did not pass yet: " + err.Text());
    }
    if (Error err = waitForClashAPIReady(Token::WithTimeout(startTok, opts.WarmupCheckTimeout), *p.processDone,
                                         *port, opts.ClashReadyLimit, opts.Readiness)) {
      Log("[singbox] local control API is not ready yet (non-blocking): " + err.Text());
    }
    return p;
  }

  std::string output = TrimSpace(p.stderrTail->String());
  terminateProcess(proc.get(), *p.processDone, opts.Readiness.TerminateWait);
  if (p.processDone->Peek()) removeEngineRecord(dir, proc->Pid());
  cleanup();
  if (!output.empty() && containsAny(ToLowerASCII(output), {"access is denied", "permission denied",
                                                            "operation not permitted"})) {
    return fail(std::string(kElevationRequired));
  }
  if (!output.empty()) {
    return fail(Error::Wrapped("sing-box failed to start: " + trimErrorLine(output, 500) + " - " + portErr.Text(),
                               portErr));
  }
  return fail(wrap("sing-box failed to start listening", portErr));
}

Error Manager::handOver(startAttempt& attempt, startedProcess p, const std::string& interfaceName) {
  bool wasClosed;
  {
    std::lock_guard lock(mu);
    wasClosed = closed;
    if (!attempt.abandoned && !closed) {
      cmd = p.cmd;
      runCancel = p.runCancel;
      configPath = p.configPath;
      apiPort = p.apiPort;
      logFile = p.logFile;
      stderrTail = p.stderrTail;
      processDone = p.processDone;
      Signal supervisorDone;
      supervised = supervisorDone;
      preferredTUN = interfaceName;
      recovering = false;
      lossStatus.reset();
      livenessWake = Token::WithCancel(Token());
      setStateLocked(StateConnected, std::string(StatusConnected));
      emitLocked();
      // Started under the lock: nobody sees "connected" before the
      // supervisor of this engine exists.
      tasks.Go([this, done = p.processDone, log = p.logFile, supervisorDone, epoch = connectEpoch,
                dir = p.runtimeDir, pid = p.cmd->Pid()] {
        watchProcess(done, log, supervisorDone, epoch);
        removeEngineRecord(dir, pid);
      });
      tasks.Go([this, run = p.runCtx, done = p.processDone] { pollTraffic(run, done); });
      if (lastConfig.LivenessChecks && opts.LivenessPeriod > Duration::zero()) {
        tasks.Go([this, run = p.runCtx, done = p.processDone, checked = attempt.checkFirst] {
          watchLiveness(run, done, checked);
        });
      }
      return Error();
    }
  }
  // A disconnect came first: this engine must not outlive the start.
  discardStarted(p, "[stop] manual=true closed=" + boolText(wasClosed));
  return ErrCanceled;
}

void Manager::discardStarted(startedProcess& p, const std::string& why) {
  terminateProcess(p.cmd.get(), *p.processDone, opts.Readiness.TerminateWait);
  if (p.processDone->Peek()) removeEngineRecord(p.runtimeDir, p.cmd->Pid());
  if (p.runCancel) p.runCancel();
  if (p.logFile) {
    p.logFile->Write("=== " + markerTime() + " " + why + " ===\n");
    p.logFile->Close();
  }
  std::lock_guard lock(mu);
  lastStopAt = SteadyClock::now();
}

Error Manager::checkTunnel(const Token& tok, const startedProcess& p) {
  clashReadOptions read;
  read.RequestTimeout = opts.LivenessTimeout + kLivenessAnswerMargin;
  read.Cancel = tok;
  auto delay = testOutboundDelay(p.apiPort, kProxyOutboundTag, opts.LivenessURL, opts.LivenessTimeout, read);
  if (delay) {
    Log("[reconnect] traffic passes through the new tunnel, delay " + std::to_string(*delay) + "ms");
    return Error();
  }
  if (Error ended = tok.Err()) return ended;
  // An engine that died meanwhile says more than the failed request.
  if (auto exit = p.processDone->Peek()) {
    return Error("sing-box exited during the tunnel check: " + formatProcessFailure(*exit, p.stderrTail->String()));
  }
  return wrap("no traffic passes through the tunnel", delay.error());
}

// ---------------------------------------------------------------------------
// Supervision.

void Manager::watchProcess(std::shared_ptr<processExitSlot> done, std::shared_ptr<tunnelLogFile> runLog,
                           Signal supervisorDone, uint64_t epoch) {
  bool reconnect;
  ConnectConfig cfg;
  {
    std::lock_guard lock(mu);
    reconnect = autoReconnect;
    cfg = lastConfig;
  }

  // Every stop path kills the engine, so this wait ends.
  processExitResult exit = done->Wait(Token()).value_or(processExitResult{});

  std::function<void()> cancelRun;
  std::string marker;
  {
    std::lock_guard lock(mu);
    bool ours = processDone == done;
    bool manual = manualStop;
    std::string tail;
    std::optional<std::string> ownReason;
    if (ours) {
      ownReason = std::move(lossStatus);
      lossStatus.reset();
      tail = stderrTail ? stderrTail->String() : std::string();
      cancelRun = std::move(runCancel);
      runCancel = nullptr;
      configPath.clear();
      apiPort = 0;
      cmd.reset();
      stderrTail.reset();
      processDone.reset();
      logFile.reset();
    }
    lastStopAt = SteadyClock::now();
    if (!ours || connectEpoch != epoch) {
      // A newer connect took over after this engine was given up; its end
      // is no news to anyone.
      marker = "=== " + markerTime() + " [exit] err=" + (exit.Err ? exit.Err.Text() : "<nil>") + " ===\n";
    } else if (manual || closed) {
      marker = "=== " + markerTime() + " [stop] manual=" + boolText(manual) + " closed=" + boolText(closed) +
               " ===\n";
      setStateLocked(StateDisconnected, std::string(StatusDisconnected));
      snapshot.Traffic.UploadBytesPerSec = 0;
      snapshot.Traffic.DownloadBytesPerSec = 0;
      emitLocked();
    } else {
      setStateLocked(StateError, ownReason ? *ownReason
                                           : std::string(StatusConnectionLostPrefix) +
                                                 classifyAndFormatFailure(formatProcessFailure(exit, tail)));
      snapshot.Traffic.UploadBytesPerSec = 0;
      snapshot.Traffic.DownloadBytesPerSec = 0;
      // Whoever sees this "error" sees the recovery that follows it too.
      recovering = reconnect;
      emitLocked();
      marker = "=== " + markerTime() + " [exit] err=" + (exit.Err ? exit.Err.Text() : "<nil>") + " ===\n";
      if (reconnect) {
        // One loop at a time: a loop left from an earlier loss ends here.
        reconnectStop.Cancel();
        reconnectStop = Token::WithCancel(life);
        tasks.Go([this, cfg, stop = reconnectStop] { reconnectLoop(cfg, stop); });
      }
    }
  }
  if (runLog) {
    runLog->Write(marker);
    runLog->Close();
  }
  if (cancelRun) cancelRun();
  supervisorDone.Fire();
}

void Manager::reconnectLoop(ConnectConfig cfg, Token stop) {
  // However the loop ends, the recovery ends with it, unless a newer loss
  // took over (it cancelled `stop` and runs a loop of its own) or a stop
  // ended it already.
  struct endRecovery {
    Manager& m;
    const Token& stop;
    ~endRecovery() {
      std::lock_guard lock(m.mu);
      if (!stop.Done()) m.recovering = false;
    }
  } ending{*this, stop};

  const int perCandidate = cfg.FailoverAfter > 0 ? cfg.FailoverAfter : 3;
  const std::vector<std::string> candidates = buildReconnectCandidates(cfg.VLESSURI, cfg.FailoverVLESSURIs);
  const int n = static_cast<int>(candidates.size());
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const Duration base = cfg.ReconnectInterval > Duration::zero() ? cfg.ReconnectInterval : kDefaultReconnectBase;

  int attempt = 0;
  int index = 0;
  for (;;) {
    ++attempt;
    Token wake;
    {
      std::lock_guard lock(mu);
      reconnectWake = Token::WithCancel(stop);
      wake = reconnectWake;
    }
    // CheckLiveness cuts the back-off short (the network came back).
    sleep(wake, nextReconnectDelay(base, attempt, &rng));
    {
      std::lock_guard lock(mu);
      if (closed || manualStop || !autoReconnect || stop.Done()) return;
    }
    ConnectConfig req = cfg;
    req.VLESSURI = candidates[static_cast<size_t>(index)];
    Error err = connect(Token::WithTimeout(Token(), opts.ReconnectAttemptBudget), req, &stop);
    if (!err) return;
    // A disconnect abandoned this attempt: the loop has nothing left to do.
    if (stop.Done()) return;
    if (is(err, ErrAlreadyConnected)) {
      // Someone connects by hand. Only a connection that is up ends the
      // loop; a manual start that fails leaves the loop in charge.
      std::shared_ptr<startAttempt> other;
      {
        std::lock_guard lock(mu);
        other = starting;
      }
      if (other && !other->finished.Wait(stop)) return;
      std::lock_guard lock(mu);
      if (snapshot.State == StateConnected) {
        Log("[reconnect] connected meanwhile; reconnecting ends");
        return;
      }
      continue;
    }
    Log("[reconnect] attempt=" + std::to_string(attempt) + " failed using candidate=" + std::to_string(index + 1) +
        "/" + std::to_string(n) + ": " + redactLink(err.Text(), req.VLESSURI));
    if (n >= 2 && attempt >= perCandidate) {
      index = (index + 1) % n;
      Log("[reconnect] switching to failover candidate " + std::to_string(index + 1) + "/" + std::to_string(n) +
          " after " + std::to_string(perCandidate) + " consecutive failures");
      attempt = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Traffic.

void Manager::pollTraffic(Token runCtx, std::shared_ptr<processExitSlot> done) {
  int port = 0;
  {
    std::lock_guard lock(mu);
    if (processDone != done) return;
    port = apiPort;
  }
  if (port <= 0) return;
  // The rates come from one "/traffic" stream for the engine's life: the
  // engine answers it only on its first one-second tick, too late for a
  // request per tick. The totals are read on every tick.
  Token streamStop = Token::WithCancel(runCtx);
  auto stream = std::make_shared<trafficStream>(port, clashAPISecret(), streamStop, opts.TrafficStreamIdle,
                                                opts.TrafficStreamReopen);
  tasks.Go([stream] { stream->Run(); });
  struct endStream {
    Token tok;
    ~endStream() { tok.Cancel(); }
  } streamGuard{streamStop};

  pollFailures failures(opts.PollFailureLimit);
  uint64_t objectsSeen = 0;
  auto next = SteadyClock::now() + opts.PollInterval;
  for (;;) {
    if (WaitAny({&runCtx, &life}, next) >= 0) return;
    // Ticks that fell due during a slow read are not made up for, beyond one.
    next += opts.PollInterval;
    if (auto now = SteadyClock::now(); next < now) next = now;

    {
      std::lock_guard lock(mu);
      if (snapshot.State != StateConnected || processDone != done) continue;
    }
    clashReadOptions read;
    read.RequestTimeout = opts.Readiness.ClashRequestTimeout;
    read.Cancel = runCtx;
    clashTrafficStats stats;
    if (auto totals = readConnectionTotals(port, read)) {
      stats.TotalUploadBytes = totals->Upload;
      stats.TotalDownloadBytes = totals->Download;
    }
    // Rates count only when the stream spoke since the last tick.
    if (auto latest = stream->Latest(); latest.Objects != objectsSeen) {
      objectsSeen = latest.Objects;
      stats.UploadBytesPerSec = latest.Rates.Up;
      stats.DownloadBytesPerSec = latest.Rates.Down;
    }
    if (stats.AllMissing()) {
      // A read cut short by the engine's stop says nothing about the API.
      if (runCtx.Done()) return;
      if (failures.Failed()) {
        handleRuntimeAPIFailure(Error("clash api stats unavailable"), done);
        return;
      }
      continue;
    }
    failures.Succeeded();
    std::lock_guard lock(mu);
    // The state may have moved on during the read; its figures are then stale.
    if (snapshot.State != StateConnected || processDone != done) continue;
    applyTrafficFigures(snapshot.Traffic, stats);
    snapshot.UpdatedAt = std::chrono::system_clock::now();
    emitLocked();
  }
}

void Manager::handleRuntimeAPIFailure(const Error& err, const std::shared_ptr<processExitSlot>& done) {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(mu);
    if (snapshot.State != StateConnected || processDone != done) return;
    proc = cmd;
    std::string status(StatusRuntimeAPIUnavailable);
    if (err) status += " " + trimErrorLine(err.Text(), 180);
    setStateLocked(StateError, std::move(status));
    snapshot.Traffic.UploadBytesPerSec = 0;
    snapshot.Traffic.DownloadBytesPerSec = 0;
    emitLocked();
  }
  // The supervisor then reports the exit with its own reason and reconnects.
  if (proc) proc->Kill();
}

// ---------------------------------------------------------------------------
// Liveness.

void Manager::CheckLiveness(std::string_view why) {
  std::lock_guard lock(mu);
  if (snapshot.State == StateConnected && processDone && lastConfig.LivenessChecks &&
      opts.LivenessPeriod > Duration::zero()) {
    Log("[liveness] check now: " + std::string(why));
    livenessWake.Cancel();
  } else if (recovering) {
    Log("[reconnect] next attempt now: " + std::string(why));
    reconnectWake.Cancel();
  }
}

void Manager::watchLiveness(Token runCtx, std::shared_ptr<processExitSlot> done, bool checked) {
  int port = 0;
  Token wake;
  {
    std::lock_guard lock(mu);
    if (processDone != done) return;
    port = apiPort;
    wake = livenessWake;
  }
  if (port <= 0) return;
  const int limit = std::max(1, opts.LivenessFailureLimit);
  const Duration retry = std::min(opts.LivenessRetryPeriod, opts.LivenessPeriod);
  int failed = 0;
  // A fresh connect is checked at once: a dead server shows within seconds.
  auto next = SteadyClock::now() + (checked ? opts.LivenessPeriod : Duration::zero());
  for (;;) {
    int which = WaitAny({&runCtx, &life, &wake}, next);
    if (which == 0 || which == 1) return;
    const auto began = SteadyClock::now();
    next = began + opts.LivenessPeriod;
    {
      std::lock_guard lock(mu);
      if (processDone != done) return;
      if (which == 2) {
        livenessWake = Token::WithCancel(Token());
        wake = livenessWake;
      }
      if (snapshot.State != StateConnected) continue;
    }
    clashReadOptions read;
    read.RequestTimeout = opts.LivenessTimeout + kLivenessAnswerMargin;
    read.Cancel = runCtx;
    auto delay = testOutboundDelay(port, kProxyOutboundTag, opts.LivenessURL, opts.LivenessTimeout, read);
    // A check cut short by the engine's stop says nothing about the tunnel.
    if (runCtx.Done()) return;
    if (delay) {
      if (failed > 0) {
        Log("[liveness] traffic passes again after " + std::to_string(failed) + " failed check(s), delay " +
            std::to_string(*delay) + "ms");
      }
      failed = 0;
      continue;
    }
    ++failed;
    Log("[liveness] check " + std::to_string(failed) + "/" + std::to_string(limit) +
        " failed: " + delay.error().Text());
    if (failed >= limit) {
      declareTunnelDead(done);
      return;
    }
    next = began + retry;
  }
}

void Manager::declareTunnelDead(const std::shared_ptr<processExitSlot>& done) {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(mu);
    if (snapshot.State != StateConnected || processDone != done) return;
    proc = cmd;
    lossStatus = std::string(StatusTunnelUnreachable);
  }
  Log("[liveness] no traffic passes through the tunnel; the engine is stopped");
  // The supervisor reports the end with the status above and recovers.
  if (proc) proc->Kill();
}

}  // namespace quarlo::vpn::singbox
