// The network guard: while it holds, the machine sends and receives nothing
// outside the tunnel except the engine's own traffic, loopback, the local
// networks and link configuration (DHCP, neighbour and router discovery).
// It is held for as long as the user wants to be connected, so that the
// moments when the engine is down (a crash, a reconnect, a failover) leak
// nothing, and it never outlives this process.
//
// Linux: the helper program quarlotun-guard (installed root:quarlotun 0750
// with cap_net_admin), started with a pipe as its standard input; it holds
// its nftables table until that pipe closes, which this process's end does
// too, however it ends. Windows: a dynamic session of the Windows Filtering
// Platform in this (elevated) process; the system removes its filters when
// the session closes or the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quarlo::platform {

// The helper's file name, beside the program (Linux).
inline constexpr std::string_view kGuardHelperName = "quarlotun-guard";
// Overrides where the helper is looked for (Linux).
inline constexpr std::string_view kGuardHelperEnv = "QUARLO_GUARD_BINARY";

struct NetworkGuardOptions {
  // Linux: the helper; empty means $QUARLO_GUARD_BINARY, else the helper
  // beside this program.
  std::string helperPath;
  // Linux: the firewall mark of the engine's own traffic.
  uint32_t mark = 0;
  // Windows: the engine's executable, whose traffic passes by application
  // id; empty: none passes that way.
  std::string enginePath;
  // Windows: the networks that stay outside the tunnel, as CIDR texts (the
  // helper has the same list built in).
  std::vector<std::string> directNetworks;
  // The longest a raise may take before it counts as failed.
  Duration raiseLimit = 10s;
  // The longest a release waits for the helper to end before it kills it.
  Duration releaseLimit = 3s;
  // Windows: how long TunnelUp waits for the interface to appear.
  Duration tunnelWait = 5s;
};

// One owner calls Raise, Release and TunnelUp, one at a time; Holding may be
// called from any thread. Destroying the guard releases it.
class NetworkGuard {
 public:
  virtual ~NetworkGuard() = default;
  // Raises the block and returns once it holds, or with the reason it
  // cannot. Holding already is success.
  virtual Error Raise() = 0;
  // Lifts the block; nothing happens when it does not hold.
  virtual void Release() = 0;
  // The engine brought its tunnel interface up under this name: its traffic
  // passes from now on (Windows permits the interface by LUID, replacing the
  // previous one's permits; Linux lets every QuarloTun* interface pass
  // anyway). Nothing happens when the guard does not hold.
  virtual Error TunnelUp(std::string_view interfaceName) = 0;
  // The block holds (it was raised, not released, and has not failed since).
  virtual bool Holding() const = 0;
};

std::unique_ptr<NetworkGuard> NewNetworkGuard(NetworkGuardOptions opts);

}  // namespace quarlo::platform
