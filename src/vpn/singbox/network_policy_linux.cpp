/*
 * Gives the engine a routing mark, always kEngineMark, in the Linux build.
 */
#include "vpn/singbox/network_policy.h"

namespace quarlo::vpn::singbox {

std::optional<uint32_t> EngineRoutingMark() { return kEngineMark; }

}  // namespace quarlo::vpn::singbox
