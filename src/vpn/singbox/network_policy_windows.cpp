/*
 * Gives the engine no routing mark in the Windows build: callers get std::nullopt.
 */
#include "vpn/singbox/network_policy.h"

namespace quarlo::vpn::singbox {

std::optional<uint32_t> EngineRoutingMark() { return std::nullopt; }

}  // namespace quarlo::vpn::singbox
