// Whether this machine's network stack takes IPv6 addresses. The engine
// fails to bring its TUN device up when asked for an IPv6 address on a host
// where IPv6 is switched off, and there nothing IPv6 can leave anyway.
#pragma once

namespace quarlo::vpn::singbox {

bool HostHasIPv6();

}  // namespace quarlo::vpn::singbox
