// VLESS share links: the one-line form of a server profile,
//   vless://<user id>@<host>:<port>[/][?key=value&...][#remark]
// parseVLESS is the one place that reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarlo::vpn::singbox {

struct vlessLink {
  std::string UUID;
  std::string Server;  // without the brackets of an IPv6 literal
  int32_t Port = 0;
  std::string Network;   // "tcp", "ws" or "grpc"
  std::string Security;  // "none", "tls" or "reality"
  std::string SNI;
  std::string Fingerprint;
  std::string PublicKey;
  std::string ShortID;
  std::string Flow;
  std::string Path;
  std::string HostHeader;
  std::string ServiceName;
  std::string Authority;
};

// Fails with the URL parser's own error, or with one of "unsupported URI
// scheme", "missing VLESS uuid", "invalid VLESS port", "unsupported VLESS
// security mode", "unsupported VLESS transport type", "reality requires sni
// and pbk", "invalid VLESS credentials" (checked in that order).
Result<vlessLink> parseVLESS(std::string_view link);

}  // namespace quarlo::vpn::singbox
