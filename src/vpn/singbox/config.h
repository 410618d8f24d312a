// The engine's configuration file: one TUN inbound, the VLESS outbound built
// from the share link, DNS, routing and the local control API. The document
// is rebuilt for every start attempt and written only when it changed.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::vpn::singbox {

// Domains that always go through the proxy: the AI chat service's main,
// chat-application, static-content and user-content domains, in that order.
// Tag of the VLESS outbound in the documents we write.
inline constexpr std::string_view kProxyOutboundTag = "proxy";

inline constexpr std::array<std::string_view, 4> kProxyDomainSuffixes = {
    "openai.com", "chatgpt.com", "oaistatic.com", "oaiusercontent.com"};

inline constexpr std::string_view kDefaultTunInterfaceName = "QuarloTun";
inline constexpr std::string_view kRuntimeConfigFileName = "active-config.json";

// The control API's secret for this program run: 32 random hex characters,
// made on first use. It goes into "experimental.clash_api.secret"; every
// control API request sends "Authorization: Bearer <secret>". Never log it.
const std::string& ClashAPISecret();

// Parses `link` (its error is returned unchanged) and builds the document.
// Reads QUARLO_SINGBOX_LOG_LEVEL and QUARLO_TUN_STACK.
Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName);
// The same with the control API secret given.
Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName,
                                       std::string_view apiSecret);
// The same with the TUN's IPv6 address asked for or left out; the others
// ask for it when the host has IPv6 (HostHasIPv6).
Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName,
                                       std::string_view apiSecret, bool tunIPv6);
// The same with the engine's firewall mark ("route.default_mark") given or
// left out; the others use this system's (EngineRoutingMark).
Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName,
                                       std::string_view apiSecret, bool tunIPv6,
                                       std::optional<uint32_t> mark);

nlohmann::json buildTunInboundConfig(std::string_view interfaceName, bool ipv6 = true);

// Attempts count from 1: QuarloTun, QuarloTun2, QuarloTun3, ...; a base that
// already ends in a number continues from it (QuarloTun2, QuarloTun3, ...).
std::string tunInterfaceNameForAttempt(std::string_view base, int attempt);

// "172.19.<k>.1/30" with k taken from the name's trailing number (1..250),
// "172.19.0.1/30" for a name without one.
std::string tunAddressForInterfaceName(std::string_view name);
// "fdfe:dcba:9876:<k>::1/126", a unique-local /126 with the same k (0 for a
// name without a number).
std::string TunIPv6AddressForInterfaceName(std::string_view name);

// QUARLO_SINGBOX_LOG_LEVEL if it names a level, else "info".
std::string resolveSingboxLogLevel();
// QUARLO_TUN_STACK if it names a stack, else "mixed".
std::string resolveWindowsTunStack();

// A loopback TCP port that was free a moment ago.
Result<int> pickFreeLocalPort();

// "<user config dir>/QuarloTun/runtime"; it holds the configuration and
// "tunnel.log". Errors of the config folder lookup are returned unchanged.
Result<std::string> RuntimeDir();

// Writes "active-config.json" into the runtime folder (created owner-only)
// unless it already holds the same bytes, and returns its path.
Result<std::string> createCachedConfigFile(std::string_view link, int controlPort,
                                           std::string_view trafficMode,
                                           std::string_view interfaceName);
// The same into a given folder.
Result<std::string> CreateCachedConfigFileIn(std::string_view dir, std::string_view link,
                                             int controlPort, std::string_view trafficMode,
                                             std::string_view interfaceName);

}  // namespace quarlo::vpn::singbox
