/*
 * Relays platform network events into tunnel checks. OnEvent runs on the watcher's thread and
 * calls check_ at once for a network change, or hands a resume to ResumeLoop on worker_.
 * ResumeLoop waits for a default route before it checks. The two share resumePending_,
 * awaitingRoute_ and changes_ under mu, and wake_ both starts a resume wait and cuts a route poll
 * short.
 */
#include "app/backend/os_events.h"

#include <algorithm>

#include "base/log.h"
#include "vpn/singbox/config.h"

namespace quarlo::app {

platform::NetworkWatchOptions OsEventOptions::EngineWatchOptions() {
  platform::NetworkWatchOptions w;
  // Every TUN name the engine manager picks starts with its default name.
  w.ignoredInterfacePrefixes = {std::string(vpn::singbox::kDefaultTunInterfaceName)};
  return w;
}

OsEventRelay::OsEventRelay(std::function<void(std::string_view)> check, OsEventOptions opts)
    : check_(std::move(check)), opts_(std::move(opts)) {
  if (!opts_.startWatcher) opts_.startWatcher = platform::StartNetworkEventWatcher;
  if (!opts_.hasDefaultRoute) {
    opts_.hasDefaultRoute = [watch = opts_.watch] { return platform::HasUsableDefaultRoute(watch); };
  }
  // The worker starts before the watcher, so a Resumed event that arrives at once already has a
  // loop to wake.
  worker_.Go([this] { ResumeLoop(); });
  auto w = opts_.startWatcher([this](const platform::OsEvent& ev) { OnEvent(ev); }, opts_.watch);
  if (!w) {
    Log("os events: " + w.error().Text() + "; the tunnel is checked on its period only");
    return;
  }
  watcher_ = std::move(*w);
}

OsEventRelay::~OsEventRelay() {
  // The watcher goes first so events stop before the loop is told to stop. Setting stopping_ then
  // ends any route wait, and Wait returns only after ResumeLoop has left.
  watcher_.reset();
  {
    std::lock_guard lock(mu);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.Wait();
}

void OsEventRelay::OnEvent(const platform::OsEvent& ev) {
  switch (ev.kind) {
    case platform::OsEventKind::Suspending:
      Log("os events: " + ev.detail);
      return;
    case platform::OsEventKind::Resumed: {
      Log("os events: " + ev.detail + "; checking the tunnel once the network is back");
      std::lock_guard lock(mu);
      // Windows tells of one wake-up twice; a wait in progress covers both.
      if (!awaitingRoute_) resumePending_ = true;
      wake_.notify_all();
      return;
    }
    case platform::OsEventKind::NetworkChanged: {
      bool resuming;
      {
        std::lock_guard lock(mu);
        // Bumping changes_ wakes a route wait in ResumeLoop early, so a route that comes back is
        // looked at right away rather than at the next poll.
        ++changes_;
        resuming = resumePending_ || awaitingRoute_;
      }
      wake_.notify_all();
      // A resume in progress checks as soon as the route is back.
      if (!resuming) check_("network changed: " + ev.detail);
      return;
    }
  }
}

void OsEventRelay::ResumeLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || resumePending_; });
    if (stopping_) return;
    resumePending_ = false;
    awaitingRoute_ = true;
    // With the defaults, a 15s wait polled every 500ms looks at the route about 31 times when
    // nothing else wakes it.
    const auto deadline = SteadyClock::now() + opts_.routeWait;
    bool routed = false;
    for (;;) {
      // The lock is dropped around the route test so OnEvent is not held up by it.
      lock.unlock();
      routed = opts_.hasDefaultRoute();
      lock.lock();
      if (routed || stopping_ || SteadyClock::now() >= deadline) break;
      const uint64_t seen = changes_;
      wake_.wait_until(lock, std::min(deadline, SteadyClock::now() + opts_.routePoll),
                       [&] { return stopping_ || changes_ != seen; });
    }
    awaitingRoute_ = false;
    if (stopping_) return;
    // check_ runs outside the lock so OnEvent can still record events while a check is requested.
    lock.unlock();
    if (!routed) Log("os events: still no default route after the resume; checking the tunnel anyway");
    check_("resumed from sleep");
    lock.lock();
  }
}

}  // namespace quarlo::app
