// Literal IP addresses as text: dotted-decimal IPv4 ("127.0.0.1", no
// leading zeros) and IPv6 ("::1", "::ffff:127.0.0.1"), without zones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlo::authlink {

struct IPLiteral {
  std::array<uint8_t, 16> bytes{};  // IPv4 is kept in its IPv4-mapped form
  bool IsLoopback() const;
};

std::optional<IPLiteral> ParseIPLiteral(std::string_view s);

}  // namespace quarlo::authlink
