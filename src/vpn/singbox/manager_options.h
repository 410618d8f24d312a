// The engine manager's delays, limits and targets.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "vpn/singbox/probes.h"

namespace quarlo::vpn::singbox {

// Waits `d`, or less when `tok` ends first; then returns the token's error.
using SleepFunc = std::function<Error(const Token& tok, Duration d)>;

// Delays, limits and targets of the manager. The defaults are the product's;
// tests pass shorter delays, a recording sleep and loopback targets.
struct ManagerOptions {
  // Start-up.
  Duration StartBudget = 45s;  // cool-down, every attempt and the delays between them
  int StartAttempts = 4;
  Duration PortWait = 5s;                 // for the engine's control port, per attempt
  Duration WarmupCheckTimeout = 1500ms;   // each of the two warm-up checks
  Duration ClashReadyLimit = 1500ms;
  Duration RetryDelayStep = 450ms;        // attempt n waits n x this before the next
  Duration TunConflictRetryDelay = 750ms;
  // After an engine stopped, the next start waits until this much time has
  // passed: Wintun needs a moment to let go of the old adapter. Zero turns it
  // off (only sensible where no such driver is involved).
  Duration TunCooldown = 1100ms;
  ReadinessTimings Readiness;

  // Supervision.
  Duration ReconnectAttemptBudget = 20s;  // token of each reconnect attempt
  Duration CloseBudget = 3s;              // Close's wait for the engine to exit
  // The wait for a leftover engine of an earlier run to go once it was
  // killed.
  Duration LeftoverWait = 3s;

  // Traffic.
  Duration PollInterval = 1s;
  int PollFailureLimit = 8;  // consecutive failed reads that declare the connection lost
  // The "/traffic" stream is opened again after this much silence (the
  // engine speaks once a second), or this long after it broke.
  Duration TrafficStreamIdle = 5s;
  Duration TrafficStreamReopen = 1s;

  // Liveness. The engine fetches LivenessURL (any HTTP answer counts) through
  // the VLESS outbound, waiting at most LivenessTimeout. The engine swaps a
  // plain "http://" URL for its own default, so the URL is an HTTPS one; this
  // default is that same endpoint, an HTTP 204 page reachable from most
  // networks, and its certificate proves that the answer came from the real
  // host and not from a captive portal. A period of zero turns the checks off.
  std::string LivenessURL = "https://www.gstatic.com/generate_204";
  Duration LivenessPeriod = 30s;
  // After a failed check the next one starts this long after it started:
  // a dead tunnel is confirmed soon, a passing one asked only every period.
  Duration LivenessRetryPeriod = 5s;
  Duration LivenessTimeout = 5s;
  int LivenessFailureLimit = 2;

  // Probe and network check targets.
  NetworkProbeTargets Probes;

  // The runtime folder; "" means "<user config dir>/QuarloTun/runtime".
  std::string RuntimeDir;
  // The engine is looked for beside this program; unset means the running
  // program. QUARLO_SINGBOX_BINARY and QUARLO_SINGBOX_SHA256 apply either way.
  std::optional<std::string> ProgramPath;

  // Every delay of the manager (cool-down, retry delays, reconnect back-off)
  // goes through this; empty means a real sleep.
  SleepFunc Sleep;
  // The check after a requested disconnect that the machine is online; true
  // when it is. Empty means postDisconnectNetworkCheck with Probes.
  std::function<bool()> NetworkCheck;
  // Called on every start attempt once the engine runs (its control port
  // answers, its tunnel interface is up), before the warm-up checks: the
  // network guard lets the new interface through. May be empty.
  std::function<void(const std::string& interfaceName)> EngineStarted;
};

}  // namespace quarlo::vpn::singbox
