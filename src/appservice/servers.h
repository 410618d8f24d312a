// The server directory: the servers API's answer turned into records for the
// front end and the connect logic, the subscription links' own endpoints, the
// latency probes and the ranking of servers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/token.h"
#include "core/server_override.h"

namespace quarlo::appservice {

// Probe states of a server record.
inline constexpr std::string_view kPingLoading = "loading";  // not measured yet
inline constexpr std::string_view kPingSkipped = "skipped";
inline constexpr std::string_view kPingOK = "ok";
inline constexpr std::string_view kPingError = "error";

// One server as the front end and the connect logic see it. Every JSON key is
// always written; "pingMs" is null while there is no measurement.
struct ServerDTO {
  std::string ID;  // the API's id, or "sub-..." for a server built from a link
  std::string Name;
  std::string Region;
  std::string Host;
  int32_t Port = 0;
  std::string Status;  // as the API reports it; "online" when it gave none
  bool Enabled = false;
  int32_t CurrentUsers = 0;
  int32_t CapacityUsers = 0;
  double Load = 0;  // percent, used for ranking
  std::string Flag;
  std::optional<double> PingMs;  // TCP connect time in whole milliseconds
  std::string PingStatus = std::string(kPingLoading);
  std::string PingError;
  bool Available = false;

  bool operator==(const ServerDTO&) const = default;
};

template <class BasicJson>
void to_json(BasicJson& j, const ServerDTO& s) {
  j = BasicJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["region"] = s.Region;
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["status"] = s.Status;
  j["enabled"] = s.Enabled;
  j["currentUsers"] = s.CurrentUsers;
  j["capacityUsers"] = s.CapacityUsers;
  j["load"] = s.Load;
  j["flag"] = s.Flag;
  j["pingMs"] = s.PingMs ? BasicJson(*s.PingMs) : BasicJson(nullptr);
  j["pingStatus"] = s.PingStatus;
  j["pingError"] = s.PingError;
  j["available"] = s.Available;
}

// One entry of the servers API. Every key is optional; a value of the wrong
// JSON type makes the whole body unusable.
struct adminServerResponse {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Host;
  int32_t Port = 0;
  std::string Status;
  bool Enabled = false;
  int32_t CurrentUsers = 0;
  int32_t CapacityUsers = 0;
  double Load = 0;
  double LoadPercent = 0;
  std::string Flag;
};

// The object form of the servers API's answer: {"servers": [...]}.
struct serversEnvelope {
  std::vector<adminServerResponse> Servers;
};

// One endpoint named by a subscription link.
struct subscriptionEntry {
  std::string Host;  // lower case, without brackets
  int32_t Port = 0;
  std::string Remark;  // the link's display name
};

// Error texts of the directory.
inline constexpr std::string_view kErrBaseURLMissing = "base API URL is missing";
inline constexpr std::string_view kErrServersNetwork = "network error while loading servers";
inline constexpr std::string_view kErrServersUnavailable = "servers list is unavailable for this environment";
inline constexpr std::string_view kErrServersTemporary = "failed to load servers right now";
inline constexpr std::string_view kErrServersRead = "failed to read servers response";
inline constexpr std::string_view kErrServersFormat = "servers response has unsupported format";

// Largest servers API body that is read; the rest is cut off.
inline constexpr size_t kMaxServersBody = 2 * 1024 * 1024;

// The API's entries from a 200 answer: a JSON array of entries, or an
// envelope holding one; null and an envelope without "servers" give none.
Result<std::vector<adminServerResponse>> DecodeServersBody(std::string_view body);

// An API entry as a record: trimmed texts, a computed load, the enabled and
// availability verdicts; unavailable servers are not measured.
ServerDTO MapAdminServer(const adminServerResponse& in);

// The server order: available first, then measured ones by their time, then
// by load, then by name without regard to case (Unicode case folding).
bool ServerLess(const ServerDTO& a, const ServerDTO& b);
// The same order without the availability key.
bool ServerLessIgnoringAvailability(const ServerDTO& a, const ServerDTO& b);
// Stable sort by the server order.
void SortServers(std::vector<ServerDTO>& list);

std::vector<subscriptionEntry> parseSubscriptionEntries(const std::vector<std::string>& links);
// Host -> its ports; none when no link names an endpoint.
std::optional<std::map<std::string, std::set<int32_t>>> parseSubscriptionEndpoints(
    const std::vector<std::string>& links);
// The servers of `list` (in its order) that some link points at.
std::vector<ServerDTO> filterServersBySubscriptionURIs(const std::vector<ServerDTO>& list,
                                                       const std::vector<std::string>& links);
// One server per distinct host and port of the links, ordered by "host:port".
std::vector<ServerDTO> buildServersFromSubscriptionURIs(const std::vector<std::string>& links);
std::vector<ServerDTO> copyServers(const std::vector<ServerDTO>& list);

// ---- probing and selection ----

// Per-pass probe limits.
inline constexpr size_t kMaxProbesPerPass = 10;
inline constexpr Duration kProbeTimeout = 450ms;

// Time to open (and at once close) a TCP connection to host:port, in whole
// milliseconds. Bounded by 450 ms and by the token's deadline.
Result<double> tcpPing(const Token& tok, std::string_view host, int32_t port);
// Measures the first 10 eligible servers of `list` at once and marks the rest
// "skipped"; returns when every probe has finished.
void pingServers(const Token& tok, std::vector<ServerDTO>& list);
// The best available server, or none.
std::optional<ServerDTO> pickBestServer(const std::vector<ServerDTO>& list);
core::ServerOverride toServerOverride(const ServerDTO& s);

}  // namespace quarlo::appservice
