#include "vpn/singbox/config.h"

#include <charconv>
#include <cstdint>
#include <random>

#include "base/json_write.h"
#include "base/text.h"
#include "net/listen.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "vpn/singbox/network_policy.h"
#include "vpn/singbox/host_ipv6.h"
#include "vpn/singbox/share_link.h"

namespace quarlo::vpn::singbox {
namespace {

using nlohmann::json;

std::string MakeSecret() {
  // random_device reads the OS generator (getrandom on Linux, rand_s with
  // mingw-w64), so every run gets its own value.
  std::random_device rd;
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint32_t word = rd();
    for (int k = 0; k < 8; ++k, word >>= 4) out += hex[word & 0xF];
  }
  return out;
}

// The trailing run of ASCII digits of `s` ("" when there is none).
std::string_view TrailingDigits(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  return s.substr(i);
}

// A decimal number above 0 that fits 64 bits.
bool ParsePositive(std::string_view digits, int64_t& n) {
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() && n > 0;
}

std::string EnvChoice(const char* name, std::initializer_list<std::string_view> allowed,
                      std::string_view fallback) {
  std::string v = ToLowerASCII(TrimSpace(platform::Getenv(name)));
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return std::string(fallback);
}

// Every name the apps look up is hijacked and answered through the proxy, so
// the network the user hides from sees none of them (and an empty AAAA
// answer reaches the app as one, where the system resolver path stalls).
// The local resolver serves only the engine's own lookup of the server's
// host name, which has to go outside the tunnel.
json DnsConfig() {
  return json{
      {"final", "cloudflare-primary"},
      {"servers",
       json::array({
           {{"detour", "proxy"}, {"path", "/dns-query"}, {"server", "1.1.1.1"},
            {"server_port", 443}, {"tag", "cloudflare-primary"}, {"type", "https"}},
           {{"detour", "proxy"}, {"path", "/dns-query"}, {"server", "1.0.0.1"},
            {"server_port", 443}, {"tag", "cloudflare-secondary"}, {"type", "https"}},
           {{"detour", "proxy"}, {"server", "8.8.8.8"}, {"server_port", 53},
            {"tag", "google-fallback"}, {"type", "udp"}},
           {{"prefer_go", true}, {"tag", "local"}, {"type", "local"}},
       })},
      {"strategy", "prefer_ipv4"},
  };
}

json VlessOutbound(const vlessLink& l) {
  json out = json::object();
  if (!l.Flow.empty()) out["flow"] = l.Flow;
  out["server"] = l.Server;
  out["server_port"] = l.Port;
  out["tag"] = kProxyOutboundTag;
  if (l.Security == "tls" || l.Security == "reality") {
    json tls = json::object();
    tls["enabled"] = true;
    if (l.Security == "reality") {
      tls["reality"] = json{{"enabled", true}, {"public_key", l.PublicKey}, {"short_id", l.ShortID}};
    }
    tls["server_name"] = l.SNI;
    if (!l.Fingerprint.empty()) {
      tls["utls"] = json{{"enabled", true}, {"fingerprint", l.Fingerprint}};
    }
    out["tls"] = std::move(tls);
  }
  if (l.Network == "ws") {
    json t = json::object();
    if (l.MaxEarlyData > 0) {
      t["early_data_header_name"] = "Sec-WebSocket-Protocol";
      t["max_early_data"] = l.MaxEarlyData;
    }
    if (!l.HostHeader.empty()) t["headers"] = json{{"Host", l.HostHeader}};
    t["path"] = l.Path;
    t["type"] = "ws";
    out["transport"] = std::move(t);
  } else if (l.Network == "grpc") {
    // The link's authority is not passed on: the engine's gRPC transport has
    // no such option and refuses the whole file when the key is present.
    json t = json::object();
    t["service_name"] = l.ServiceName;
    t["type"] = "grpc";
    out["transport"] = std::move(t);
  }
  out["type"] = "vless";
  out["uuid"] = l.UUID;
  return out;
}

json RouteConfig(std::optional<uint32_t> mark) {
  const json tunOnly = json::array({"tun-in"});
  json suffixes = json::array();
  for (std::string_view s : kProxyDomainSuffixes) suffixes.push_back(std::string(s));
  json direct = json::array();
  for (std::string_view n : kDirectNetworks4) direct.push_back(std::string(n));
  for (std::string_view n : kDirectNetworks6) direct.push_back(std::string(n));
  json route{
      {"auto_detect_interface", true},
      {"default_domain_resolver", "local"},
      {"rules",
       json::array({
           // Sniffing is a rule of its own, first: the engine no longer takes
           // it as an inbound option, and the DNS and domain rules below
           // need what it finds.
           {{"action", "sniff"}, {"inbound", tunOnly}},
           {{"action", "hijack-dns"}, {"inbound", tunOnly}, {"protocol", "dns"}},
           {{"action", "hijack-dns"}, {"inbound", tunOnly}, {"port", 53}},
           {{"domain_suffix", suffixes}, {"inbound", tunOnly}, {"outbound", "proxy"}},
           {{"inbound", tunOnly}, {"ip_cidr", std::move(direct)}, {"outbound", "direct"}},
           {{"inbound", tunOnly}, {"outbound", "proxy"}},
       })},
  };
  // Every connection of the engine's own carries the mark, the look-ups of
  // the server's name by the "local" resolver included (it sends them itself,
  // prefer_go), so the network guard lets them through and nothing else.
  if (mark) route["default_mark"] = *mark;
  return route;
}

// Writes "active-config.json" in `dir` unless it already holds `doc`: an
// unchanged file keeps its time stamp.
Result<std::string> WriteConfigIfChanged(std::string_view dir, const std::string& doc) {
  if (Error err = platform::MkdirAllOwnerOnly(dir)) return Fail(err);
  std::string path = platform::JoinPath(dir, kRuntimeConfigFileName);
  if (platform::FileExists(path)) {
    auto current = platform::ReadFile(path);
    if (current && *current == doc) return path;
  }
  if (Error err = platform::WriteFileAtomic(path, doc)) return Fail(err);
  return path;
}

}  // namespace

const std::string& ClashAPISecret() {
  static const std::string secret = MakeSecret();
  return secret;
}

Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName) {
  return buildRuntimeConfig(link, controlPort, trafficMode, interfaceName, ClashAPISecret());
}

Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName,
                                       std::string_view apiSecret) {
  return buildRuntimeConfig(link, controlPort, trafficMode, interfaceName, apiSecret, HostHasIPv6());
}

Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName,
                                       std::string_view apiSecret, bool tunIPv6) {
  return buildRuntimeConfig(link, controlPort, trafficMode, interfaceName, apiSecret, tunIPv6, EngineRoutingMark());
}

Result<std::string> buildRuntimeConfig(std::string_view link, int controlPort,
                                       std::string_view trafficMode,
                                       std::string_view interfaceName,
                                       std::string_view apiSecret, bool tunIPv6,
                                       std::optional<uint32_t> mark) {
  auto parsed = parseVLESS(link);
  if (!parsed) return Fail(parsed.error());
  // Every traffic mode routes the same way today; the mode is accepted so
  // that callers need not change when it starts to matter.
  (void)trafficMode;

  json doc = json::object();
  doc["dns"] = DnsConfig();
  doc["experimental"] = json{
      {"clash_api",
       json{{"external_controller", "127.0.0.1:" + std::to_string(controlPort)},
            {"secret", std::string(apiSecret)}}},
  };
  doc["inbounds"] = json::array({buildTunInboundConfig(interfaceName, tunIPv6)});
  doc["log"] = json{{"level", resolveSingboxLogLevel()}};
  doc["outbounds"] = json::array({VlessOutbound(*parsed), json{{"tag", "direct"}, {"type", "direct"}}});
  doc["route"] = RouteConfig(mark);
  // Compared byte for byte between starts, so written in one canonical form:
  // compact, keys in byte order (nlohmann::json objects are std::maps).
  return WriteJSON(doc);
}

json buildTunInboundConfig(std::string_view interfaceName, bool ipv6) {
  std::string name = TrimSpace(interfaceName);
  if (name.empty()) name = kDefaultTunInterfaceName;
  // IPv6 is tunnelled like IPv4: without an IPv6 address the engine's strict
  // route makes IPv6 unreachable, its own connection to an IPv6 server
  // included.
  json address = json::array({tunAddressForInterfaceName(name)});
  if (ipv6) address.push_back(TunIPv6AddressForInterfaceName(name));
  return json{
      {"address", std::move(address)},
      {"auto_route", true},
      {"interface_name", name},
      {"mtu", 1400},
      {"stack", resolveWindowsTunStack()},
      {"strict_route", true},
      {"tag", "tun-in"},
      {"type", "tun"},
  };
}

std::string tunInterfaceNameForAttempt(std::string_view base, int attempt) {
  std::string name = TrimSpace(base);
  if (name.empty()) name = kDefaultTunInterfaceName;
  if (attempt < 2) return name;
  std::string_view digits = TrailingDigits(name);
  std::string stem = name.substr(0, name.size() - digits.size());
  if (stem.empty()) stem = kDefaultTunInterfaceName;
  int64_t n = 0;
  if (ParsePositive(digits, n) && n <= INT64_MAX - attempt) {
    return stem + std::to_string(n + attempt - 1);
  }
  return stem + std::to_string(attempt);
}

namespace {

// 1..250 from the name's trailing number, 0 for a name without one.
int64_t TunNetworkIndex(std::string_view name) {
  std::string trimmed = TrimSpace(name);
  int64_t n = 0;
  if (!ParsePositive(TrailingDigits(trimmed), n)) return 0;
  int64_t k = n % 250;
  return k == 0 ? 250 : k;
}

}  // namespace

std::string tunAddressForInterfaceName(std::string_view name) {
  return "172.19." + std::to_string(TunNetworkIndex(name)) + ".1/30";
}

std::string TunIPv6AddressForInterfaceName(std::string_view name) {
  // The decimal index reads as a hex group, so each index keeps its own /126.
  return "fdfe:dcba:9876:" + std::to_string(TunNetworkIndex(name)) + "::1/126";
}

std::string resolveSingboxLogLevel() {
  return EnvChoice("QUARLO_SINGBOX_LOG_LEVEL", {"trace", "debug", "info", "warn", "error"}, "info");
}

std::string resolveWindowsTunStack() {
  return EnvChoice("QUARLO_TUN_STACK", {"mixed", "gvisor", "system"}, "mixed");
}

Result<int> pickFreeLocalPort() {
  auto listener = net::ListenTCP("127.0.0.1:0", 1);
  if (!listener) return Fail(listener.error());
  const int port = (*listener)->Port();
  (*listener)->Close();
  if (port <= 0) return Fail("failed to allocate free TCP port");
  return port;
}

Result<std::string> RuntimeDir() {
  auto base = platform::UserConfigDir();
  if (!base) return Fail(base.error());
  return platform::JoinPath(platform::JoinPath(*base, "QuarloTun"), "runtime");
}

Result<std::string> createCachedConfigFile(std::string_view link, int controlPort,
                                           std::string_view trafficMode,
                                           std::string_view interfaceName) {
  // Build first: a bad link must fail before anything touches the disk.
  auto doc = buildRuntimeConfig(link, controlPort, trafficMode, interfaceName);
  if (!doc) return Fail(doc.error());
  auto dir = RuntimeDir();
  if (!dir) return Fail(dir.error());
  return WriteConfigIfChanged(*dir, *doc);
}

Result<std::string> CreateCachedConfigFileIn(std::string_view dir, std::string_view link,
                                             int controlPort, std::string_view trafficMode,
                                             std::string_view interfaceName) {
  auto doc = buildRuntimeConfig(link, controlPort, trafficMode, interfaceName);
  if (!doc) return Fail(doc.error());
  return WriteConfigIfChanged(dir, *doc);
}

}  // namespace quarlo::vpn::singbox
