#include "vpn/singbox/host_ipv6.h"

namespace quarlo::vpn::singbox {

// Windows has carried an IPv6 stack that cannot be removed since Vista;
// switching IPv6 off there unbinds it from adapters, which still take
// addresses, so the TUN device gets one.
bool HostHasIPv6() { return true; }

}  // namespace quarlo::vpn::singbox
