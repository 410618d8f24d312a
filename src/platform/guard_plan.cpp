/*
 * Builds the network guard's filter list as plain data and renders single filters as text.
 * PlanGuardFilters first parses every direct network with ParseGuardNetwork, so one bad entry
 * fails the whole plan before any filter is built. It then walks the four layers in a fixed order.
 * Each layer gets permits for loopback, the engine (when known), the networks of the same family,
 * DHCP and, on IPv6 layers, neighbour discovery, and ends with a match-all block. The local
 * address parsers and FormatV6 convert between CIDR text and the 16-byte address field, which
 * holds IPv4 in its first four bytes.
 */
#include "platform/guard_plan.h"

#include <charconv>


namespace quarlo::platform {
namespace {

using Kind = GuardMatch::Kind;

// This order fixes the order of the layers in every plan. DescribeGuardFilter indexes its names by
// the same enum values.
constexpr GuardLayer kLayers[] = {GuardLayer::ConnectV4, GuardLayer::ConnectV6, GuardLayer::AcceptV4,
                                  GuardLayer::AcceptV6};

bool IsV6(GuardLayer l) { return l == GuardLayer::ConnectV6 || l == GuardLayer::AcceptV6; }

// A match that compares one number: a protocol, port, ICMP type or interface LUID. Address and
// prefix stay zero.
GuardMatch Number(Kind k, uint64_t n) {
  GuardMatch m;
  m.kind = k;
  m.number = n;
  return m;
}

// Every permit gets the same weight, above the block's, so inside the sublayer any matching permit
// beats the block.
GuardFilter Permit(GuardLayer layer, std::vector<GuardMatch> matches) {
  return GuardFilter{layer, GuardAction::Permit, kGuardPermitWeight, std::move(matches)};
}

// IANA protocol numbers for UDP and ICMPv6.
constexpr uint8_t kUDP = 17;
constexpr uint8_t kICMPv6 = 58;

// Parses dotted IPv4 into the first four bytes.
bool ParseV4(std::string_view s, std::array<uint8_t, 16>& out) {
  for (size_t i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    std::string_view p = s.substr(0, dot);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || p.size() > 3 || ec != std::errc() || end != p.data() + p.size() || v > 255) return false;
    out[i] = static_cast<uint8_t>(v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// Parses IPv6 text (hex groups, at most one "::", no embedded IPv4, no zone).
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  std::vector<uint16_t> head, tail;
  bool gap = false;
  // head holds the groups before "::" and tail the groups after it. Searching for a second "::"
  // from gapAt+1 also rejects ":::".
  size_t gapAt = s.find("::");
  if (gapAt != std::string_view::npos) {
    if (s.find("::", gapAt + 1) != std::string_view::npos) return false;
    gap = true;
  }
  auto groups = [](std::string_view part, std::vector<uint16_t>& into) {
    // An empty side of "::" is allowed, as in "::1" or "fe80::". Without a gap, an empty text
    // still fails the eight-group check.
    if (part.empty()) return true;
    for (;;) {
      size_t colon = part.find(':');
      std::string_view g = part.substr(0, colon);
      unsigned v = 0;
      auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 16);
      // Each group must be 1 to 4 hex digits. A dot, as in embedded IPv4, stops from_chars early
      // and fails the end check.
      if (g.empty() || g.size() > 4 || ec != std::errc() || end != g.data() + g.size()) return false;
      into.push_back(static_cast<uint16_t>(v));
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (gap) {
    if (!groups(s.substr(0, gapAt), head) || !groups(s.substr(gapAt + 2), tail)) return false;
    // "::" stands for at least one zero group, so head and tail together may hold at most 7
    // groups.
    if (head.size() + tail.size() > 7) return false;
  } else if (!groups(s, head) || head.size() != 8) {
    return false;
  }
  // The zeros for "::" are filled in between head and tail. For "fe80::1", head {0xfe80} and tail
  // {1} become fe80, six zeros, 1.
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t i = 0; i < 8; ++i) {
    // Each group is stored high byte first, which is the network order the address field keeps.
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xFF);
  }
  return true;
}

// The shortest usual text of an IPv6 address: the longest run of zero
// groups (two or more) as "::".
std::string FormatV6(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // bestLen starts at 1, so only runs of two or more zero groups are compressed. The strict >
  // keeps the first of two equally long runs.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    // Jumps past a run of zeros, or moves one group ahead on a nonzero group.
    i = j > i ? j : i + 1;
  }
  static constexpr char hex[] = "0123456789abcdef";
  auto group = [&](uint16_t v) {
    std::string t;
    for (int shift = 12; shift >= 0; shift -= 4) {
      // Leading zero digits are dropped but the last digit is always written, so 0 prints as "0"
      // and 0x0db8 as "db8".
      if (!t.empty() || (v >> shift) != 0 || shift == 0) t += hex[(v >> shift) & 0xF];
    }
    return t;
  };
  std::string s;
  for (int i = 0; i < 8; ++i) {
    // The whole zero run becomes "::" and the loop skips past it. For 2001:db8:0:0:0:0:0:1, s is
    // "2001:db8::" after this step. The ends_with check then adds no colon, giving "2001:db8::1".
    if (i == bestAt) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && !s.ends_with(':')) s += ':';
    s += group(g[i]);
  }
  return s;
}

}  // namespace

Result<GuardMatch> ParseGuardNetwork(std::string_view cidr) {
  auto bad = [&] { return Fail("not a network in CIDR form: \"" + std::string(cidr) + "\""); };
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = cidr.substr(0, slash), bits = cidr.substr(slash + 1);
  unsigned prefix = 0;
  // The prefix must be all decimal digits, so "/", "/x" and "/8 " fail. The address part is judged
  // by the parsers below.
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size()) return bad();
  GuardMatch m;
  m.kind = Kind::RemoteNetwork;
  // A colon anywhere marks IPv6, and otherwise dotted IPv4 is expected. The prefix limit follows
  // the family: 128 or 32.
  if (addr.find(':') != std::string_view::npos) {
    if (!ParseV6(addr, m.address) || prefix > 128) return bad();
    m.v6 = true;
  } else {
    if (!ParseV4(addr, m.address) || prefix > 32) return bad();
  }
  m.prefix = static_cast<uint8_t>(prefix);
  return m;
}

Result<std::vector<GuardFilter>> PlanGuardFilters(const GuardPlanInput& in) {
  std::vector<GuardMatch> networks;
  // Every network is parsed before any filter is built, so a bad one returns its error and no
  // partial plan.
  for (const std::string& n : in.directNetworks) {
    auto m = ParseGuardNetwork(n);
    if (!m) return Fail(m.error());
    networks.push_back(*m);
  }

  std::vector<GuardFilter> out;
  for (GuardLayer layer : kLayers) {
    const bool v6 = IsV6(layer);
    out.push_back(Permit(layer, {GuardMatch{Kind::Loopback}}));
    if (in.engine) out.push_back(Permit(layer, {GuardMatch{Kind::Engine}}));
    for (const GuardMatch& n : networks) {
      // A network is permitted only on the layers of its own family. An IPv4 network adds two
      // permits (connect and accept), never an IPv6 one.
      if (n.v6 == v6) out.push_back(Permit(layer, {n}));
    }
    // DHCP (v4) and DHCPv6: the client's port and the server's, seen from
    // this side of the connection.
    const uint16_t client = v6 ? 546 : 68, server = v6 ? 547 : 67;
    // All three matches must hold, so only UDP between exactly these two ports passes.
    out.push_back(Permit(layer, {Number(Kind::Protocol, kUDP), Number(Kind::LocalPort, client),
                                 Number(Kind::RemotePort, server)}));
    if (v6) {
      // Router solicitation and advertisement, neighbour solicitation and
      // advertisement, and the redirect, each way.
      for (uint16_t type : {133, 134, 135, 136, 137}) {
        // With the engine known and no networks, an IPv4 layer gets 4 filters and an IPv6 layer 9,
        // which makes 26 in all.
        out.push_back(Permit(layer, {Number(Kind::Protocol, kICMPv6), Number(Kind::IcmpType, type)}));
      }
    }
    // With no matches the block covers everything at the layer, and weight 0 puts it below every
    // permit.
    out.push_back(GuardFilter{layer, GuardAction::Block, kGuardBlockWeight, {}});
  }
  return out;
}

std::vector<GuardFilter> PlanTunnelFilters(uint64_t luid) {
  std::vector<GuardFilter> out;
  // One permit per layer, four in all, each matching only the given interface LUID.
  for (GuardLayer layer : kLayers) out.push_back(Permit(layer, {Number(Kind::Interface, luid)}));
  return out;
}

std::string DescribeGuardFilter(const GuardFilter& f) {
  static constexpr const char* kLayerNames[] = {"connect-v4", "connect-v6", "accept-v4", "accept-v6"};
  // Indexing by the enum value works because the names follow GuardLayer's order.
  std::string s = kLayerNames[static_cast<size_t>(f.layer)];
  s += f.action == GuardAction::Permit ? " permit" : " block";
  s += " w" + std::to_string(f.weight);
  for (const GuardMatch& m : f.matches) {
    s += ' ';
    switch (m.kind) {
      case Kind::Loopback: s += "loopback"; break;
      case Kind::Engine: s += "engine"; break;
      case Kind::Interface: s += "interface=" + std::to_string(m.number); break;
      case Kind::Protocol: s += "protocol=" + std::to_string(m.number); break;
      case Kind::LocalPort: s += "local-port=" + std::to_string(m.number); break;
      case Kind::RemotePort: s += "remote-port=" + std::to_string(m.number); break;
      case Kind::IcmpType: s += "icmp-type=" + std::to_string(m.number); break;
      case Kind::RemoteNetwork:
        s += "remote=";
        if (m.v6) {
          s += FormatV6(m.address);
        } else {
          // IPv4 is printed from the first four bytes in dotted decimal, such as 10.0.0.0.
          for (int i = 0; i < 4; ++i) s += (i ? "." : "") + std::to_string(m.address[static_cast<size_t>(i)]);
        }
        s += "/" + std::to_string(m.prefix);
        break;
    }
  }
  return s;
}

}  // namespace quarlo::platform
