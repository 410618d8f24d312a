// VLESS share links: the one-line form of a server profile,
//   vless://<user id>@<host>:<port>[/][?key=value&...][#remark]
// parseVLESS is the one place that reads them. A link either becomes a
// record the engine accepts and connects with as the link meant, or fails
// here with a clear error; nothing is silently dropped or downgraded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::vpn::singbox {

struct vlessLink {
  std::string UUID;
  std::string Server;  // without the brackets of an IPv6 literal
  int32_t Port = 0;    // 1..65535
  std::string Network;   // "tcp", "ws" or "grpc"
  std::string Security;  // "none", "tls" or "reality"
  std::string SNI;
  std::string Fingerprint;  // lower case, one the engine knows (or empty)
  std::string PublicKey;    // 43 characters of unpadded base64url (32 bytes)
  std::string ShortID;      // even number of hex digits, at most 16
  std::string Flow;         // "" or "xtls-rprx-vision"
  std::string Path;         // WebSocket path without an "?ed=<n>" suffix
  uint32_t MaxEarlyData = 0;  // the path's "?ed=<n>": early data in Sec-WebSocket-Protocol
  std::string HostHeader;
  std::string ServiceName;
  std::string Authority;
};

// Fails with the URL parser's own error (the query's included), or with one
// of "unsupported URI scheme", "missing VLESS uuid", "invalid VLESS port",
// "unsupported VLESS security mode", "unsupported VLESS transport type"
// (the log names the transport), "reality requires sni and pbk",
// "invalid VLESS credentials" (checked in that order), then with a clear
// error for a value the engine would refuse or that would connect wrongly:
// "unsupported VLESS encryption", "unsupported VLESS flow", "unsupported
// transport header type", "unsupported uTLS fingerprint", "invalid REALITY
// public key", "invalid REALITY short id", "invalid WebSocket early data",
// "invalid WebSocket path".
Result<vlessLink> parseVLESS(std::string_view link);

}  // namespace quarlo::vpn::singbox
