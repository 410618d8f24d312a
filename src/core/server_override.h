// The server chosen for the next connect, and the pure steps that turn it and
// the stored profile into the link the engine connects with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarlo::core {

// Server selection fills the identity and address; the five replacement
// fields exist for callers that know the server's REALITY parameters.
struct ServerOverride {
  std::string ServerID;  // sent as the server id when the profile is fetched
  std::string Name;
  std::string Region;
  std::string Host;  // a blank host leaves the link as it is
  int32_t Port = 0;  // 0 or less: keep the link's own port
  std::string RealitySNI;
  std::string RealityPublicKey;
  std::string RealityShortID;
  std::string RealityFP;
  std::string Flow;
  bool Enabled = false;
  bool Available = false;
};

// The link with the override's host, port and non-blank REALITY fields; the
// user id, path, other parameters and name part stay. Parameters come out
// sorted by key.
Result<std::string> applyServerOverrideToVLESS(std::string_view link, const ServerOverride& o);

// The first vless entry of `list` that points at the override's host (and
// port, when the override names one), trimmed; none when nothing matches.
std::optional<std::string> pickSubscriptionURIForOverride(const std::vector<std::string>& list,
                                                          const ServerOverride& o);

// The entries of `list` to fail over to: trimmed, blanks and duplicates (the
// primary included) left out. Empty when not enabled.
std::vector<std::string> buildFailoverURIs(std::string_view primary, const std::vector<std::string>& list,
                                           bool enabled);

}  // namespace quarlo::core
