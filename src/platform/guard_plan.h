// The Windows network guard's filters as plain data: which Windows Filtering
// Platform filters, at which layers, with which conditions and weights. Pure
// code, so that the plan is read and tested on every system; the Windows
// guard turns each filter into an FWPM_FILTER0 (network_guard_windows.cpp).
//
// All filters live in the guard's own sublayer. There a permit of higher
// weight beats the block; across sublayers a block wins over a permit, so the
// guard only ever narrows what other software (the engine's own strict-route
// filters included) lets through, and they narrow ours.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarlo::platform {

// The layers where connections are authorised: outgoing connections (and the
// first datagram to a peer), and incoming ones (and the first datagram from a
// peer), each for IPv4 and IPv6.
enum class GuardLayer : uint8_t { ConnectV4, ConnectV6, AcceptV4, AcceptV6 };

enum class GuardAction : uint8_t { Permit, Block };

struct GuardMatch {
  enum class Kind : uint8_t {
    Loopback,       // the connection is on the loopback interface
    Engine,         // the connection belongs to the engine's executable
    Interface,      // local interface, by LUID (`number`)
    RemoteNetwork,  // remote address within `address`/`prefix`
    Protocol,       // IP protocol `number`
    LocalPort,      // local port `number`
    RemotePort,     // remote port `number`
    IcmpType,       // ICMP(v6) type `number`
  };
  Kind kind = Kind::Loopback;
  uint64_t number = 0;
  std::array<uint8_t, 16> address{};  // network byte order; IPv4 in the first four
  uint8_t prefix = 0;
  bool v6 = false;

  friend bool operator==(const GuardMatch&, const GuardMatch&) = default;
};

struct GuardFilter {
  GuardLayer layer = GuardLayer::ConnectV4;
  GuardAction action = GuardAction::Block;
  uint8_t weight = 0;  // within the guard's sublayer: higher wins
  std::vector<GuardMatch> matches;  // all must hold
};

inline constexpr uint8_t kGuardPermitWeight = 12;
inline constexpr uint8_t kGuardBlockWeight = 0;

struct GuardPlanInput {
  // The engine's executable is known: its traffic passes by application id.
  bool engine = true;
  // The networks that stay outside the tunnel, as CIDR texts.
  std::vector<std::string> directNetworks;
};

// The filters the guard adds when it is raised: permits for loopback, the
// engine, DHCP and DHCPv6, neighbour and router discovery and the direct
// networks, and the blocks for everything else, in all four layers. A direct
// network that is not CIDR text is an error, and nothing is planned.
Result<std::vector<GuardFilter>> PlanGuardFilters(const GuardPlanInput& in);

// The permits for one tunnel interface (by LUID), in all four layers; they
// replace the previous interface's after each engine start.
std::vector<GuardFilter> PlanTunnelFilters(uint64_t luid);

// One filter in words, for tests and the log:
// "connect-v4 permit w12 remote=10.0.0.0/8".
std::string DescribeGuardFilter(const GuardFilter& f);

// "10.0.0.0/8" or "fe80::/10" as a RemoteNetwork match; an error for
// anything else (a host without a prefix, a prefix too long, white space).
Result<GuardMatch> ParseGuardNetwork(std::string_view cidr);

}  // namespace quarlo::platform
