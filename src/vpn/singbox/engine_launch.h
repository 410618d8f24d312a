// Launching one engine and ending one that was never handed over. This part
// decides nothing about the connection and holds no lock: the manager asks,
// under its own rules, and takes the result over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/token.h"
#include "platform/process.h"
#include "vpn/connection.h"
#include "vpn/singbox/failure.h"
#include "vpn/singbox/manager_options.h"
#include "vpn/singbox/runtime_log.h"

namespace quarlo::vpn::singbox {

// One successful start attempt, handed to the manager.
struct startedProcess {
  std::shared_ptr<platform::Process> cmd;
  Token runCtx;                    // lives as long as the engine
  std::function<void()> runCancel;  // ends runCtx and kills the engine
  std::string configPath;
  int apiPort = 0;
  std::shared_ptr<TunnelLogFile> logFile;  // may be empty
  std::shared_ptr<tailBuffer> stderrTail;
  std::shared_ptr<ProcessExitSlot> processDone;
  std::string runtimeDir;  // holds the engine's record
};

class EngineLauncher {
 public:
  // The exit waiter of every launched engine joins `tasks`; both must
  // outlive the launcher's use.
  EngineLauncher(const ManagerOptions& opts, TaskGroup& tasks) : opts_(opts), tasks_(tasks) {}

  Result<std::string> RuntimeFolder() const;
  // An engine stopped at `lastStop` leaves Wintun a moment to let go of its
  // adapter before the next start; this waits out what is left of it.
  Error waitWindowsTUNCooldown(const Token& startTok, std::optional<SteadyClock::time_point> lastStop) const;
  // Ends an engine left running by an earlier run (see engine_record.h).
  Error EndLeftover() const;
  // One start attempt: configuration, pinned executable, launch, control
  // port, warm-up checks. A failure leaves nothing running.
  Result<startedProcess> startProcessOnce(const Token& startTok, const ConnectConfig& cfg,
                                          const std::string& interfaceName) const;
  // One liveness check of an engine not yet handed over; `tok` ends it early.
  Error CheckTunnel(const Token& tok, const startedProcess& p) const;
  // Ends an engine that is not handed over; `why` goes to its log.
  void Discard(startedProcess& p, const std::string& why) const;

 private:
  std::vector<std::string> EngineLocations() const;

  const ManagerOptions& opts_;
  TaskGroup& tasks_;
};

// The engine fetches the liveness URL through the tunnel's outbound once;
// the answer is its delay in milliseconds.
Result<int64_t> TestTunnelDelay(const ManagerOptions& opts, int apiPort, const Token& cancel);

// Whether a failed start attempt is worth another one with a fresh port and
// interface name: lost port races and TUN interface conflicts.
bool shouldRetrySingboxStart(const Error& err);
bool isTunInterfaceConflictError(const Error& err);

// Error texts may quote a share link whole (a link that fails to parse);
// this hides the link's user id in `text`.
std::string RedactLink(std::string text, std::string_view link);

// The time stamp of the marker lines in the engine's log.
std::string MarkerTime();
// Ends an engine's log (when it has one) with a marker line saying `what`.
void CloseTunnelLog(const std::shared_ptr<TunnelLogFile>& log, std::string_view what);

// Every delay of the manager goes through here: the options' sleep, else a
// real one.
Error SleepFor(const ManagerOptions& opts, const Token& tok, Duration d);

}  // namespace quarlo::vpn::singbox
