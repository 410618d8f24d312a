#include "vpn/singbox/network_policy.h"

namespace quarlo::vpn::singbox {

std::optional<uint32_t> engineRoutingMark() { return kEngineMark; }

}  // namespace quarlo::vpn::singbox
