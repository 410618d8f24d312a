// What the engine document and the network guard agree on. The engine routes
// the local networks "direct" (outside the tunnel) and marks its own
// connections; the guard, which blocks everything else while the user wants
// to be connected, lets exactly these through. Both read them from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlo::vpn::singbox {

// Loopback, the private ranges and link-local addresses: printers, file
// shares and the router keep working while connected.
inline constexpr std::array<std::string_view, 4> kDirectNetworks4 = {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                                                     "192.168.0.0/16"};
inline constexpr std::array<std::string_view, 3> kDirectNetworks6 = {"::1/128", "fc00::/7", "fe80::/10"};

// The firewall mark the engine puts on every connection of its own (to the
// servers, its look-ups of their names, its direct traffic). Setting a mark
// needs CAP_NET_ADMIN, which the engine has and the user's other programs do
// not, so the guard can tell the engine's traffic by it.
inline constexpr uint32_t kEngineMark = 20820;

// The mark the engine document asks for on this system: kEngineMark where
// the OS has firewall marks (Linux), none elsewhere (the engine refuses the
// key there; the Windows guard knows the engine by its executable instead).
std::optional<uint32_t> EngineRoutingMark();

}  // namespace quarlo::vpn::singbox
