// The watchers of a running engine: the traffic poller and the liveness
// checker. They hold no lock; what they see of the manager and what they
// report go through the few calls named in manager.h.
#include "vpn/singbox/engine_watchers.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/log.h"
#include "vpn/singbox/config.h"
#include "vpn/singbox/engine_launch.h"
#include "vpn/singbox/manager.h"

namespace quarlo::vpn::singbox {

bool ApplyTrafficFigures(TrafficStats& t, const ClashTrafficStats& s) {
  if (s.TotalUploadBytes >= 0) t.TotalUploadBytes = s.TotalUploadBytes;
  if (s.TotalDownloadBytes >= 0) t.TotalDownloadBytes = s.TotalDownloadBytes;
  if (s.UploadBytesPerSec >= 0) t.UploadBytesPerSec = s.UploadBytesPerSec;
  if (s.DownloadBytesPerSec >= 0) t.DownloadBytesPerSec = s.DownloadBytesPerSec;
  return !s.AllMissing();
}

// ---------------------------------------------------------------------------
// Traffic.

void Manager::pollTraffic(Token runCtx, std::shared_ptr<ProcessExitSlot> done) {
  auto engine = EngineToWatch(done);
  if (!engine || engine->apiPort <= 0) return;
  const int port = engine->apiPort;
  // The rates come from one "/traffic" stream for the engine's life: the
  // engine answers it only on its first one-second tick, too late for a
  // request per tick. The totals are read on every tick.
  Token streamStop = Token::WithCancel(runCtx);
  auto stream = std::make_shared<TrafficStream>(port, ClashAPISecret(), streamStop, opts.TrafficStreamIdle,
                                                opts.TrafficStreamReopen);
  tasks.Go([stream] { stream->Run(); });
  struct EndStream {
    Token tok;
    ~EndStream() { tok.Cancel(); }
  } streamGuard{streamStop};

  PollFailures failures(opts.PollFailureLimit);
  uint64_t objectsSeen = 0;
  auto next = SteadyClock::now() + opts.PollInterval;
  for (;;) {
    if (WaitAny({&runCtx, &life}, next) >= 0) return;
    // Ticks that fell due during a slow read are not made up for, beyond one.
    next += opts.PollInterval;
    if (auto now = SteadyClock::now(); next < now) next = now;

    if (WatchedStanding(done, nullptr) != RunStanding::serving) continue;
    ClashReadOptions read;
    read.RequestTimeout = opts.Readiness.ClashRequestTimeout;
    read.Cancel = runCtx;
    ClashTrafficStats stats;
    if (auto totals = ReadConnectionTotals(port, read)) {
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
    StoreTraffic(done, stats);
  }
}

// ---------------------------------------------------------------------------
// Liveness.

void Manager::WatchLiveness(Token runCtx, std::shared_ptr<ProcessExitSlot> done, bool checked) {
  auto engine = EngineToWatch(done);
  if (!engine || engine->apiPort <= 0) return;
  const int port = engine->apiPort;
  Token wake = engine->livenessWake;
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
    // A wake is used up: the next request needs a fresh one.
    RunStanding standing = WatchedStanding(done, which == 2 ? &wake : nullptr);
    if (standing == RunStanding::gone) return;
    if (standing != RunStanding::serving) continue;
    auto delay = TestTunnelDelay(opts, port, runCtx);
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
      DeclareTunnelDead(done);
      return;
    }
    next = began + retry;
  }
}

}  // namespace quarlo::vpn::singbox
