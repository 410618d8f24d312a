// Turns what the OS reports into tunnel checks. A network change asks for a
// check at once. After a resume the network usually needs a few seconds to
// come back, and a check before that would only fail: the check waits for a
// default route first, for a bounded time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/task_group.h"
#include "platform/network_events.h"

namespace quarlo::app {

using StartWatcherFn = std::function<Result<std::unique_ptr<platform::NetworkEventWatcher>>(
    platform::OsEventCallback, platform::NetworkWatchOptions)>;

struct OsEventOptions {
  // What belongs to the engine; by default its TUN interfaces.
  platform::NetworkWatchOptions watch = EngineWatchOptions();
  // How long a resume waits for a default route before checking anyway.
  Duration routeWait = 15s;
  // How often the route is looked at meanwhile (a network change looks at
  // once).
  Duration routePoll = 500ms;
  // Empty: the platform's watcher and route test.
  StartWatcherFn startWatcher;
  std::function<bool()> hasDefaultRoute;

  static platform::NetworkWatchOptions EngineWatchOptions();
};

class OsEventRelay {
 public:
  // `check` asks for a tunnel check and returns at once; it runs on the
  // relay's threads. A watcher that cannot start is logged; the relay then
  // does nothing.
  OsEventRelay(std::function<void(std::string_view why)> check, OsEventOptions opts = {});
  // Stops the watcher, then ends a resume wait; no check starts afterwards.
  ~OsEventRelay();
  OsEventRelay(const OsEventRelay&) = delete;
  OsEventRelay& operator=(const OsEventRelay&) = delete;

 private:
  void OnEvent(const platform::OsEvent& ev);
  void ResumeLoop();

  const std::function<void(std::string_view)> check_;
  OsEventOptions opts_;

  std::mutex mu;
  std::condition_variable wake_;
  bool stopping_ = false;       // guarded by mu
  bool resumePending_ = false;  // guarded by mu
  bool awaitingRoute_ = false;  // guarded by mu
  uint64_t changes_ = 0;        // guarded by mu

  TaskGroup worker_;
  std::unique_ptr<platform::NetworkEventWatcher> watcher_;
};

}  // namespace quarlo::app
