// Tells when the machine woke from sleep or its network changed, so that a
// tunnel which may have died with the old network is checked at once instead
// of at its next periodic check. Linux: rtnetlink (links, addresses, routes)
// and logind's PrepareForSleep signal on the system bus. Windows: power
// broadcasts to a hidden window of the watcher's own thread and the IP helper's
// interface and route change notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quarlo::platform {

enum class OsEventKind {
  Suspending,      // the machine is about to sleep
  Resumed,         // the machine woke from sleep
  NetworkChanged,  // a link went up or down, or an address or a route changed
};

struct OsEvent {
  OsEventKind kind = OsEventKind::NetworkChanged;
  // What happened, for the log: "link eth0 up; default route added".
  std::string detail;
};

// The window class of the Windows watcher's hidden window.
inline constexpr const char* kOsEventWindowClass = "QuarloTunOsEvents";

struct NetworkWatchOptions {
  // Interfaces whose names (Windows: aliases) begin with one of these belong
  // to the tunnel engine: their links, addresses and routes are the tunnel's
  // own doing, not a change of the network under it.
  std::vector<std::string> ignoredInterfacePrefixes;
  // Linux routing tables the engine fills itself (sing-box's auto_route uses
  // 2022 unless told otherwise).
  std::vector<uint32_t> ignoredRouteTables = {2022};
  // A burst of changes (a link coming up brings addresses and routes with it)
  // is gathered this long into one event.
  Duration settle = 1s;
  // Linux: the D-Bus address to take for the system bus; empty: the system
  // bus itself.
  std::string systemBusAddress;
};

class NetworkEventWatcher {
 public:
  // Stops watching and joins the watcher's threads; no call of the callback
  // runs or starts once it returns.
  virtual ~NetworkEventWatcher() = default;
};

using OsEventCallback = std::function<void(const OsEvent&)>;

// Starts watching. `onEvent` runs on the watcher's own thread, one call at a
// time, and must return promptly. Changes made after this returns are seen.
// An error means network changes cannot be watched at all; a missing source
// of sleep events (no system bus, a stubbed registration) is only logged.
Result<std::unique_ptr<NetworkEventWatcher>> StartNetworkEventWatcher(OsEventCallback onEvent,
                                                                      NetworkWatchOptions opts = {});

// Whether a default route (IPv4 or IPv6) through a working interface exists
// now, leaving out the engine's interfaces and tables as `opts` names them.
bool HasUsableDefaultRoute(const NetworkWatchOptions& opts = {});

}  // namespace quarlo::platform
