#include <fstream>
#include <string>

#include "vpn/singbox/host_ipv6.h"

namespace quarlo::vpn::singbox {

// Linux: switched off for every interface (the setting of this network
// namespace, where the engine runs too), or not in the kernel at all.
bool HostHasIPv6() {
  std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  std::string v;
  if (!(f >> v)) return false;
  return v == "0";
}

}  // namespace quarlo::vpn::singbox
