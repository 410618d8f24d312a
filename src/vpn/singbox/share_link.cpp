#include "vpn/singbox/share_link.h"

#include <charconv>

#include "base/text.h"
#include "net/url.h"

namespace quarlo::vpn::singbox {
namespace {

// A positive decimal port. Values above 65535 pass (the engine reports
// them); values that do not fit the field are not a port at all.
// Empty values take the default. (Built as a new string: GCC 12 warns
// falsely about assigning a literal to a possibly empty string at -O3.)
std::string orDefault(std::string v, std::string_view def) {
  return v.empty() ? std::string(def) : v;
}

bool parsePort(std::string_view digits, int32_t& port) {
  if (digits.empty()) return false;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v <= 0) return false;
  port = v;
  return true;
}

}  // namespace

Result<vlessLink> parseVLESS(std::string_view link) {
  auto parsed = net::ParseURL(TrimSpace(link));
  if (!parsed) return fail(parsed.error());
  const net::URL& u = *parsed;

  if (!EqualFoldASCII(u.Scheme, "vless")) return fail("unsupported URI scheme");
  if (!u.HasUserInfo) return fail("missing VLESS uuid");

  vlessLink out;
  if (!parsePort(u.Port(), out.Port)) return fail("invalid VLESS port");

  const net::Values q = u.Query();
  out.Security = orDefault(ToLowerASCII(TrimSpace(q.Get("security"))), "none");
  if (out.Security != "none" && out.Security != "tls" && out.Security != "reality") {
    return fail("unsupported VLESS security mode");
  }
  out.Network = orDefault(ToLowerASCII(TrimSpace(q.Get("type"))), "tcp");
  if (out.Network != "tcp" && out.Network != "ws" && out.Network != "grpc") {
    return fail("unsupported VLESS transport type");
  }

  out.UUID = TrimSpace(u.Username);
  out.Server = TrimSpace(u.Hostname());
  out.SNI = TrimSpace(q.Get("sni"));
  out.Fingerprint = TrimSpace(q.Get("fp"));
  out.PublicKey = TrimSpace(q.Get("pbk"));
  out.ShortID = TrimSpace(q.Get("sid"));
  out.Flow = TrimSpace(q.Get("flow"));
  out.Path = orDefault(TrimSpace(q.Get("path")), "/");
  out.HostHeader = TrimSpace(q.Get("host"));
  out.ServiceName = TrimSpace(q.Get("serviceName"));
  out.Authority = TrimSpace(q.Get("authority"));

  if (out.Path.front() != '/') out.Path = "/" + out.Path;
  if (out.Security == "tls" && out.SNI.empty()) out.SNI = out.Server;
  if (out.Network == "grpc") out.ServiceName = orDefault(out.ServiceName, "grpc");
  if (out.Security == "reality") out.Fingerprint = orDefault(out.Fingerprint, "chrome");

  if (out.Security == "reality" && (out.SNI.empty() || out.PublicKey.empty())) {
    return fail("reality requires sni and pbk");
  }
  if (out.UUID.empty() || out.Server.empty()) return fail("invalid VLESS credentials");
  return out;
}

}  // namespace quarlo::vpn::singbox
