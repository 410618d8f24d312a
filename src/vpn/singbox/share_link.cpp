#include "vpn/singbox/share_link.h"

#include <array>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "net/url.h"

namespace quarlo::vpn::singbox {
namespace {

// uTLS fingerprints the engine knows by name.
constexpr std::array<std::string_view, 15> kFingerprints = {
    "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk",
    "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"};

constexpr std::string_view kVision = "xtls-rprx-vision";

// Empty values take the default. (Built as a new string: GCC 12 warns
// falsely about assigning a literal to a possibly empty string at -O3.)
std::string OrDefault(std::string v, std::string_view def) {
  return v.empty() ? std::string(def) : v;
}

// A decimal number without sign that fits `T`.
template <class T>
bool ParseDecimal(std::string_view digits, T& out) {
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// The engine's server_port is 16 bits wide.
bool ParsePort(std::string_view digits, int32_t& port) {
  int32_t v = 0;
  if (!ParseDecimal(digits, v) || v <= 0 || v > 65535) return false;
  port = v;
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsBase64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 32 bytes in unpadded base64url are exactly 43 characters of its alphabet.
bool ValidPublicKey(std::string_view k) {
  if (k.size() != 43) return false;
  for (char c : k) {
    if (!IsBase64URL(c)) return false;
  }
  return true;
}

// Up to 8 bytes in hex.
bool ValidShortID(std::string_view s) {
  if (s.size() > 16 || s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// The engine reads the path as an escaped one: every "%" opens an escape.
bool ValidEscapedPath(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') continue;
    if (i + 2 >= p.size() || !IsHex(p[i + 1]) || !IsHex(p[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Panels write WebSocket early data into the path ("/ws?ed=2048"). The
// server expects the path without it and the data in the
// Sec-WebSocket-Protocol header, so "ed" is taken out of the path's query
// and the rest of the path is kept as written.
Error SplitEarlyData(std::string& path, uint32_t& earlyData) {
  size_t q = path.find('?');
  if (q == std::string::npos) return Error();
  std::string kept;
  bool found = false;
  for (const std::string& pair : Split(std::string_view(path).substr(q + 1), "&")) {
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != "ed") {
      if (!kept.empty()) kept += '&';
      kept += pair;
      continue;
    }
    if (found) continue;
    found = true;
    if (eq == std::string::npos || !ParseDecimal(std::string_view(pair).substr(eq + 1), earlyData)) {
      return Error("invalid WebSocket early data");
    }
  }
  if (!found) return Error();
  path = path.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  return Error();
}

}  // namespace

Result<vlessLink> parseVLESS(std::string_view link) {
  auto parsed = net::ParseURL(TrimSpace(link));
  if (!parsed) return Fail(parsed.error());
  const net::URL& u = *parsed;
  // A query the parser rejects is the link's error: a pair dropped here
  // could be the one that asks for TLS.
  Error queryErr;
  const net::Values q = net::ParseQuery(u.RawQuery, &queryErr);
  if (queryErr) return Fail(queryErr);

  if (!EqualFoldASCII(u.Scheme, "vless")) return Fail("unsupported URI scheme");
  if (!u.HasUserInfo) return Fail("missing VLESS uuid");

  vlessLink out;
  if (!ParsePort(u.Port(), out.Port)) return Fail("invalid VLESS port");

  out.Security = OrDefault(ToLowerASCII(TrimSpace(q.Get("security"))), "none");
  if (out.Security != "none" && out.Security != "tls" && out.Security != "reality") {
    return Fail("unsupported VLESS security mode");
  }
  out.Network = OrDefault(ToLowerASCII(TrimSpace(q.Get("type"))), "tcp");
  if (out.Network == "raw") out.Network = "tcp";  // the newer name of the same transport
  if (out.Network != "tcp" && out.Network != "ws" && out.Network != "grpc") {
    // The error's text is fixed; which transport the link asked for goes
    // to the log beside it (quoted and cut short: the link is not ours).
    constexpr size_t kShown = 64;
    Log("share link: unsupported VLESS transport type " + net::Quote(std::string_view(out.Network).substr(0, kShown)) +
        (out.Network.size() > kShown ? "..." : ""));
    return Fail("unsupported VLESS transport type");
  }

  out.UUID = TrimSpace(u.Username);
  out.Server = TrimSpace(u.Hostname());
  out.SNI = TrimSpace(q.Get("sni"));
  out.Fingerprint = ToLowerASCII(TrimSpace(q.Get("fp")));
  out.PublicKey = TrimSpace(q.Get("pbk"));
  out.ShortID = TrimSpace(q.Get("sid"));
  out.Flow = TrimSpace(q.Get("flow"));
  out.Path = OrDefault(TrimSpace(q.Get("path")), "/");
  out.HostHeader = TrimSpace(q.Get("host"));
  out.ServiceName = TrimSpace(q.Get("serviceName"));
  out.Authority = TrimSpace(q.Get("authority"));

  if (out.Path.front() != '/') out.Path = "/" + out.Path;
  if (out.Security == "tls" && out.SNI.empty()) out.SNI = out.Server;
  if (out.Network == "grpc") out.ServiceName = OrDefault(out.ServiceName, "grpc");
  if (out.Security == "reality") out.Fingerprint = OrDefault(out.Fingerprint, "chrome");

  if (out.Security == "reality" && (out.SNI.empty() || out.PublicKey.empty())) {
    return Fail("reality requires sni and pbk");
  }
  if (out.UUID.empty() || out.Server.empty()) return Fail("invalid VLESS credentials");

  // Values the engine would refuse at start, or that would connect to
  // something other than what the link describes.
  const std::string encryption = ToLowerASCII(TrimSpace(q.Get("encryption")));
  if (!encryption.empty() && encryption != "none") return Fail("unsupported VLESS encryption");
  // The "-udp443" variant differs only on the client side (it lets QUIC
  // through), and the engine does not hold QUIC back anyway.
  if (out.Flow == "xtls-rprx-vision-udp443") out.Flow = std::string(kVision);
  if (!out.Flow.empty() && out.Flow != kVision) return Fail("unsupported VLESS flow");
  const std::string headerType = ToLowerASCII(TrimSpace(q.Get("headerType")));
  if (out.Network == "tcp" && !headerType.empty() && headerType != "none") {
    return Fail("unsupported transport header type: " + headerType);
  }
  if (out.Security != "none" && !out.Fingerprint.empty()) {
    bool known = false;
    for (std::string_view f : kFingerprints) known = known || out.Fingerprint == f;
    if (!known) return Fail("unsupported uTLS fingerprint");
  }
  if (out.Security == "reality") {
    if (!ValidPublicKey(out.PublicKey)) return Fail("invalid REALITY public key");
    if (!ValidShortID(out.ShortID)) return Fail("invalid REALITY short id");
  }
  if (out.Network == "ws") {
    if (Error err = SplitEarlyData(out.Path, out.MaxEarlyData)) return Fail(err);
    if (!ValidEscapedPath(out.Path)) return Fail("invalid WebSocket path");
  }
  return out;
}

}  // namespace quarlo::vpn::singbox
