/*
 * Implements the engine launcher and its helpers. startProcessOnce writes the configuration,
 * resolves the executable, launches it with output fed to a tail buffer and the tunnel log,
 * records its pid, and waits for the control port before two non-blocking warm-up checks. The
 * resulting startedProcess is checked with CheckTunnel and then either taken over by the manager
 * or ended with Discard. shouldRetrySingboxStart decides from the error text alone whether a
 * failed attempt is retried.
 */
#include "vpn/singbox/engine_launch.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "vpn/singbox/binary.h"
#include "vpn/singbox/clash_api.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/engine_command.h"
#include "vpn/singbox/engine_record.h"
#include "vpn/singbox/probes.h"

namespace quarlo::vpn::singbox {
namespace {

constexpr std::string_view kElevationRequired =
    "tun mode requires elevated permissions: run QuarloTun as administrator/root";

// The engine answers a delay test within its own timeout; the request waits
// this much longer for that answer.
constexpr Duration kLivenessAnswerMargin = 2s;

bool ContainsAny(std::string_view lower, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (lower.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string MarkerTime() { return FormatRFC3339Local(std::chrono::system_clock::now()); }

void CloseTunnelLog(const std::shared_ptr<TunnelLogFile>& log, std::string_view what) {
  if (!log) return;
  log->Write("=== " + MarkerTime() + " " + std::string(what) + " ===\n");
  log->Close();
}

Error SleepFor(const ManagerOptions& opts, const Token& tok, Duration d) {
  if (opts.Sleep) return opts.Sleep(tok, d);
  return tok.Sleep(d);
}

std::string RedactLink(std::string text, std::string_view link) {
  size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return text;
  size_t at = link.find('@', scheme + 3);
  if (at == std::string_view::npos || at == scheme + 3) return text;
  std::string userInfo(link.substr(scheme + 3, at - scheme - 3));
  for (size_t pos = 0; (pos = text.find(userInfo, pos)) != std::string::npos;) {
    text.replace(pos, userInfo.size(), "<redacted>");
    // Skips past the 10-character replacement, so a user info that occurs inside "<redacted>" is
    // not matched again.
    pos += 10;
  }
  return text;
}

bool isTunInterfaceConflictError(const Error& err) {
  if (!err) return false;
  // Matching is case-insensitive on the trimmed error text; an empty text never counts as a
  // conflict.
  std::string lower = ToLowerASCII(TrimSpace(err.Text()));
  if (lower.empty()) return false;
  return ContainsAny(lower, {"cannot create a file when that file already exists",
                             "open interface take too much time", "configure tun interface",
                             "a device attached to the system is not functioning"});
}

bool shouldRetrySingboxStart(const Error& err) {
  if (!err) return false;
  std::string lower = ToLowerASCII(TrimSpace(err.Text()));
  if (lower.empty()) return false;
  // Texts of a readiness timeout, an address already taken or a failed bind count as a lost port
  // race; any other error is retried only if it is a TUN interface conflict.
  if (ContainsAny(lower, {"did not become available within", "address already in use",
                          "only one usage of each socket address", "bind:"})) {
    return true;
  }
  return isTunInterfaceConflictError(err);
}

Result<int64_t> TestTunnelDelay(const ManagerOptions& opts, int apiPort, const Token& cancel) {
  ClashReadOptions read;
  // The request waits the engine's own delay-test timeout plus the margin; e.g. a 5s liveness
  // timeout gives up after 7s.
  read.RequestTimeout = opts.LivenessTimeout + kLivenessAnswerMargin;
  read.Cancel = cancel;
  return TestOutboundDelay(apiPort, kProxyOutboundTag, opts.LivenessURL, opts.LivenessTimeout, read);
}

Result<std::string> EngineLauncher::RuntimeFolder() const {
  if (!opts_.RuntimeDir.empty()) return opts_.RuntimeDir;
  auto d = RuntimeDir();
  if (!d) return Fail(Wrap("runtime dir", d.error()));
  return *d;
}

std::vector<std::string> EngineLauncher::EngineLocations() const {
  // Candidates come from the configured program path, else from this executable's path, or from an
  // empty path when that lookup fails.
  if (opts_.ProgramPath) return BinaryCandidatesFor(*opts_.ProgramPath);
  auto self = platform::ExecutablePath();
  return BinaryCandidatesFor(self ? *self : std::string());
}

Error EngineLauncher::waitWindowsTUNCooldown(const Token& startTok,
                                             std::optional<SteadyClock::time_point> lastStop) const {
  // No wait when there was no earlier stop or the cooldown is zero or negative.
  if (!lastStop || opts_.TunCooldown <= Duration::zero()) return Error();
  Duration passed = SteadyClock::now() - *lastStop;
  if (passed >= opts_.TunCooldown) return Error();
  Duration remaining = opts_.TunCooldown - passed;
  char ms[32];
  // Example: a 3s cooldown with 1.2s passed logs and sleeps the remaining 1800ms.
  std::snprintf(ms, sizeof ms, "%.0f", std::chrono::duration<double, std::milli>(remaining).count());
  Log(std::string("[singbox] waiting ") + ms + "ms before next TUN startup on Windows");
  if (Error err = SleepFor(opts_, startTok, remaining)) return err;
  // The token's own state decides the result after the sleep, so a start cancelled meanwhile still
  // fails.
  return startTok.Err();
}

Error EngineLauncher::EndLeftover() const {
  auto dir = RuntimeFolder();
  if (!dir) return Error();  // no folder, no record
  auto ended = EndLeftoverEngine(*dir, EngineLocations(), opts_.LeftoverWait);
  if (!ended) return ended.error();
  if (*ended) {
    Log("[singbox] ended a leftover engine of an earlier run (pid=" + std::to_string((*ended)->Pid) +
        ", executable=" + (*ended)->Executable + ")");
  }
  return Error();
}

Result<startedProcess> EngineLauncher::startProcessOnce(const Token& startTok, const ConnectConfig& cfg,
                                                        const std::string& interfaceName) const {
  // Each attempt takes a fresh loopback port for the control API. The port was only free at this
  // moment, so losing it shows up later as a bind or readiness error that shouldRetrySingboxStart
  // accepts.
  auto port = pickFreeLocalPort();
  if (!port) return Fail(port.error());

  auto folder = RuntimeFolder();
  if (!folder) return Fail(folder.error());
  const std::string dir = *folder;

  auto config = CreateCachedConfigFileIn(dir, cfg.VLESSURI, *port, cfg.TrafficMode, interfaceName);
  if (!config) return Fail(config.error());
  // A disconnect may have abandoned the start meanwhile: nothing more of it
  // may happen, least of all the engine's launch.
  if (Error err = startTok.Err()) return Fail(err);

  auto binary = opts_.ProgramPath ? ResolveBinaryPathFor(*opts_.ProgramPath) : resolveBinaryPath();
  if (!binary) {
    // An engine that is missing or fails its pin must not find a ready
    // configuration later.
    platform::RemoveFile(*config);
    return Fail(binary.error());
  }

  startedProcess p;
  p.configPath = *config;
  p.apiPort = *port;
  // runCtx derives from a fresh Token(), not from startTok, so the engine's lifetime does not
  // depend on the start token.
  p.runCtx = Token::WithCancel(Token());
  p.stderrTail = std::make_shared<tailBuffer>(kEngineOutputTailBytes);
  if (auto log = OpenTunnelLogFileIn(dir)) {
    p.logFile = *log;
    p.logFile->Write("\n=== " + MarkerTime() + " [start] interface=" + interfaceName +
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

  platform::ProcessOptions command = EngineProcessOptions(*binary, p.configPath, dir);
  command.endWithParent = true;
  // Output chunks go to the bounded tail buffer used in failure messages and, when it opened, to
  // the tunnel log. The lambda holds its own shared pointers, so it stays valid after p is moved.
  command.output = [tail = p.stderrTail, log = p.logFile](std::string_view chunk) {
    tail->Write(chunk);
    if (log) log->Write(chunk);
  };
  // The pin check may have taken a while; a disconnect meanwhile means no
  // launch.
  if (Error err = startTok.Err()) {
    cleanup();
    return Fail(err);
  }
  auto started = platform::Process::Start(std::move(command));
  if (!started) {
    cleanup();
    return Fail(started.error());
  }
  std::shared_ptr<platform::Process> proc = std::move(*started);
  p.cmd = proc;
  p.runtimeDir = dir;
  // Where nothing ties the engine's life to ours (an engine with file
  // capabilities loses the parent-death signal), the next run ends it.
  if (Error err = WriteEngineRecord(dir, proc->Pid(), *binary)) {
    Log("[singbox] failed to record the engine process: " + err.Text());
  }
  p.runCancel = [runTok = p.runCtx, proc] {
    runTok.Cancel();
    proc->Kill();
  };
  p.processDone = std::make_shared<ProcessExitSlot>();
  // A background task waits for the exit and fills processDone, which the readiness waits and
  // later Peek calls read.
  tasks_.Go([proc, done = p.processDone] {
    Error err = proc->Wait();
    done->Put(ExitResultFromWait(err, proc->ExitCode(), proc->TermSignal()));
  });

  Error portErr = waitForPortOrExit(startTok, *p.processDone, *port, opts_.PortWait, opts_.Readiness);
  if (!portErr) {
    if (opts_.EngineStarted) opts_.EngineStarted(interfaceName);
    // Neither check blocks the start: an engine whose port is open has started.
    if (Error err = probeTunnelConnectivity(Token::WithTimeout(startTok, opts_.WarmupCheckTimeout), opts_.Probes)) {
      Log("[singbox] non-blocking tunnel warmup probe did not pass yet: " + err.Text());
    }
    if (Error err = waitForClashAPIReady(Token::WithTimeout(startTok, opts_.WarmupCheckTimeout), *p.processDone,
                                         *port, opts_.ClashReadyLimit, opts_.Readiness)) {
      Log("[singbox] local control API is not ready yet (non-blocking): " + err.Text());
    }
    return p;
  }

  std::string output = TrimSpace(p.stderrTail->String());
  // The engine is terminated first. Its record is removed only once the exit slot shows the
  // process ended, so an engine that survived termination stays findable by the next run's
  // EndLeftover.
  terminateProcess(proc.get(), *p.processDone, opts_.Readiness.TerminateWait);
  if (p.processDone->Peek()) RemoveEngineRecord(dir, proc->Pid());
  cleanup();
  // Permission errors in the engine's output map to the elevation message, whatever portErr says.
  if (!output.empty() && ContainsAny(ToLowerASCII(output), {"access is denied", "permission denied",
                                                            "operation not permitted"})) {
    return Fail(std::string(kElevationRequired));
  }
  if (!output.empty()) {
    // The output is cut by trimErrorLine with a limit of 500 and joined with the port error, which
    // stays wrapped for callers that inspect it.
    return Fail(Error::Wrapped("sing-box failed to start: " + trimErrorLine(output, 500) + " - " + portErr.Text(),
                               portErr));
  }
  return Fail(Wrap("sing-box failed to start listening", portErr));
}

Error EngineLauncher::CheckTunnel(const Token& tok, const startedProcess& p) const {
  auto delay = TestTunnelDelay(opts_, p.apiPort, tok);
  if (delay) {
    Log("[reconnect] traffic passes through the new tunnel, delay " + std::to_string(*delay) + "ms");
    return Error();
  }
  // A cancelled or expired token outranks the failed request.
  if (Error ended = tok.Err()) return ended;
  // An engine that died meanwhile says more than the failed request.
  if (auto exit = p.processDone->Peek()) {
    return Error("sing-box exited during the tunnel check: " + formatProcessFailure(*exit, p.stderrTail->String()));
  }
  return Wrap("no traffic passes through the tunnel", delay.error());
}

void EngineLauncher::Discard(startedProcess& p, const std::string& why) const {
  // Follows the same order as a failed start: terminate, drop the record only once the exit is
  // seen, then cancel runCtx and close the log with a marker naming why.
  terminateProcess(p.cmd.get(), *p.processDone, opts_.Readiness.TerminateWait);
  if (p.processDone->Peek()) RemoveEngineRecord(p.runtimeDir, p.cmd->Pid());
  if (p.runCancel) p.runCancel();
  CloseTunnelLog(p.logFile, why);
}

}  // namespace quarlo::vpn::singbox
