// What the network guard helper loads, apart from its input and output: the
// parameters it reads and the one nftables table it builds from them. Pure
// code, so the tests can read it line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarlo::guard {

// The table's name in family inet. One per machine: a second guard cannot
// take over a table that a running one owns.
inline constexpr std::string_view kTableName = "quarlotun";
// The interfaces of the tunnel engine: QuarloTun, QuarloTun2, ...
inline constexpr std::string_view kTunInterfaces = "QuarloTun*";
// The longest input line we read; anything longer is refused.
inline constexpr size_t kMaxLine = 64;
// The line that ends the guard (so does the end of the input).
inline constexpr std::string_view kStopLine = "stop";
// Written to standard output once the table is loaded.
inline constexpr std::string_view kReadyLine = "ready";

struct Params {
  uint32_t mark = 0;  // the engine's firewall mark
};

// The parameter line, without its line feed: "mark <n>", n a decimal number
// from 1 to 4294967295 without sign or leading zeros. Anything else is
// refused with a sentence saying why.
std::expected<Params, std::string> ParseParams(std::string_view line);

// One nftables batch that replaces a table of ours left by something other
// than a running guard and loads the policy, owned by the netlink socket
// that loads it (the kernel removes the table when that socket closes,
// that is when the helper ends, however it ends):
//   accepted: loopback; the tunnel's interfaces; packets carrying the mark,
//     and the replies to them (the mark is copied to the connection); DHCP
//     and DHCPv6; IPv6 neighbour and router discovery and multicast
//     listener messages; the networks the engine routes outside the tunnel;
//   dropped: everything else, in input, output and forward, IPv4 and IPv6,
//     connections that were already open included.
std::string Ruleset(const Params& p);

}  // namespace quarlo::guard
