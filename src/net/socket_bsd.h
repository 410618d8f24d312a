// The part of the socket interface that Winsock shares with the BSD one word
// for word: address layouts, getaddrinfo's list, the socket types. Included
// only by socket_linux.cpp and socket_windows.cpp, after their own system
// headers, so that what both do alike is written once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket.h"

namespace quarlo::net::sys::bsd {

inline const sockaddr* Sa(const SockAddr& a) { return reinterpret_cast<const sockaddr*>(a.raw); }
inline sockaddr* Sa(SockAddr& a) { return reinterpret_cast<sockaddr*>(a.raw); }

inline int SockType(Kind kind) { return kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM; }

// getaddrinfo with `flags` (the OS's own), keeping the IPv4 and IPv6
// answers in the resolver's order. `errorText` turns a getaddrinfo code
// into the program's words; it runs at once, so errno is still the call's.
template <class ErrorText>
Result<std::vector<SockAddr>> Resolve(const std::string& host, const std::string& port, Kind kind, int flags,
                                      ErrorText errorText) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SockType(kind);
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(errorText(rc));
  std::vector<SockAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(SockAddr::raw)) {
      continue;
    }
    SockAddr a;
    std::memcpy(a.raw, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<int>(ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail("no suitable address found");
  return out;
}

// "1.2.3.4:80" or "[fe80::1%<zone>]:80", the zone as `ZoneText` names it.
template <class ZoneText>
std::string Format(const SockAddr& a, ZoneText zoneText) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Sa(a)->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a.raw);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.raw);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string host = buf;
  if (in6->sin6_scope_id != 0) {
    host += '%';
    host += zoneText(in6->sin6_scope_id);
  }
  return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
}

inline int PortOf(const SockAddr& a) {
  if (Sa(a)->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a.raw)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(a.raw)->sin6_port);
}

inline bool IsIPv4(const SockAddr& a) { return Sa(a)->sa_family == AF_INET; }

}  // namespace quarlo::net::sys::bsd
