#include "guard/policy.h"

#include <charconv>

#include "vpn/singbox/network_policy.h"

namespace quarlo::guard {
namespace {

template <size_t N>
std::string Elements(const std::array<std::string_view, N>& nets) {
  std::string out;
  for (std::string_view n : nets) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::expected<Params, std::string> ParseParams(std::string_view line) {
  constexpr std::string_view kKey = "mark ";
  if (!line.starts_with(kKey)) return std::unexpected("expected the parameter line \"mark <number>\"");
  std::string_view digits = line.substr(kKey.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected("the mark must be a decimal number");
  }
  if (digits.size() > 1 && digits.front() == '0') return std::unexpected("the mark must not have leading zeros");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0 || n > UINT32_MAX) {
    return std::unexpected("the mark must be between 1 and 4294967295");
  }
  return Params{static_cast<uint32_t>(n)};
}

std::string Ruleset(const Params& p) {
  using vpn::singbox::kDirectNetworks4;
  using vpn::singbox::kDirectNetworks6;
  const std::string table = "inet " + std::string(kTableName);
  const std::string tun = "\"" + std::string(kTunInterfaces) + "\"";
  const std::string mark = std::to_string(p.mark);
  // Neighbour and router discovery, and the listener reports that switches
  // with multicast snooping need to keep delivering them: all link-local.
  const std::string linkICMPv6 =
      "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
      "mld-listener-query, mld-listener-report, mld2-listener-report } accept\n";

  std::string s;
  // Adding first makes the delete succeed when there is no table; a table
  // that a running guard owns refuses the add, and the batch with it.
  s += "add table " + table + "\n";
  s += "delete table " + table + "\n";
  s += "table " + table + " {\n";
  s += "flags owner\n";
  s += "set direct4 { type ipv4_addr; flags interval; elements = { " + Elements(kDirectNetworks4) + " } }\n";
  s += "set direct6 { type ipv6_addr; flags interval; elements = { " + Elements(kDirectNetworks6) + " } }\n";

  s += "chain output {\n";
  s += "type filter hook output priority filter; policy drop;\n";
  s += "oifname \"lo\" accept\n";
  s += "oifname " + tun + " accept\n";
  s += "meta mark " + mark + " ct mark set meta mark accept\n";
  s += "ip daddr @direct4 accept\n";
  s += "ip6 daddr @direct6 accept\n";
  s += "udp sport 68 udp dport 67 accept\n";
  s += "udp sport 546 udp dport 547 accept\n";
  s += linkICMPv6;
  s += "}\n";

  s += "chain input {\n";
  s += "type filter hook input priority filter; policy drop;\n";
  s += "iifname \"lo\" accept\n";
  s += "iifname " + tun + " accept\n";
  s += "ct mark " + mark + " accept\n";
  s += "ip saddr @direct4 accept\n";
  s += "ip6 saddr @direct6 accept\n";
  s += "udp sport 67 udp dport 68 accept\n";
  s += "udp sport 547 udp dport 546 accept\n";
  s += linkICMPv6;
  s += "}\n";

  // Forwarded traffic (containers, a shared connection) may use the tunnel
  // or stay between local networks, never leave outside the tunnel.
  s += "chain forward {\n";
  s += "type filter hook forward priority filter; policy drop;\n";
  s += "iifname " + tun + " accept\n";
  s += "oifname " + tun + " accept\n";
  s += "ip saddr @direct4 ip daddr @direct4 accept\n";
  s += "ip6 saddr @direct6 ip6 daddr @direct6 accept\n";
  s += "}\n";

  s += "}\n";
  return s;
}

}  // namespace quarlo::guard
