// The application service: the one object behind the user interface. It owns
// the settings, the activation, exactly one VPN coordinator at a time (with
// its engine manager), the server selection and the cached server list, and
// republishes the coordinator's snapshots on a queue of its own so that the
// user interface never has to follow a coordinator being replaced.
//
// Locks are taken only in the order service -> coordinator -> manager, and
// the service's lock is never held across a network request, an engine start
// or a wait, except while it closes a retired coordinator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/web_client.h"
#include "appservice/dto.h"
#include "appservice/servers.h"
#include "appservice/service_api.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "base/token.h"
#include "core/access.h"
#include "core/coordinator.h"
#include "settings/settings.h"
#include "vpn/connection.h"
#include "vpn/singbox/manager.h"

namespace quarlo::appservice {

inline constexpr size_t kEventQueueCapacity = 64;
inline constexpr std::string_view kAPIBaseURLEnv = "QUARLO_API_BASE_URL";

// Error texts of the server selection.
inline constexpr std::string_view kErrInvalidServerMode = "invalid server mode";
inline constexpr std::string_view kErrServerIDRequired = "server id is required for manual mode";
inline constexpr std::string_view kErrManualNeedsServer = "manual mode requires selected server";
inline constexpr std::string_view kErrServerNotFound = "selected server not found";
inline constexpr std::string_view kErrServerUnavailable = "selected server is unavailable";

// Everything the service reaches outside itself. The defaults are the
// product's; tests point them at a temporary folder, the fake engine and
// loopback servers.
struct ServiceOptions {
  // Where the settings and the activation live.
  settings::StoreOptions store;
  // Options of every coordinator's engine manager. An empty RuntimeDir is
  // set to the runtime folder beside the settings.
  vpn::singbox::ManagerOptions manager;
  // Creates the engine manager instead (tests); empty: the engine manager.
  std::function<std::unique_ptr<vpn::Manager>()> newManager;
  // Creates each coordinator's network guard instead (tests); empty: this
  // system's.
  core::GuardKeeper::Factory newGuard;
  // The configuration API client; empty: api::NewHTTPClient().
  std::shared_ptr<api::APIClient> apiClient;
  // The servers API's base URL when the activation has none; unset: the
  // environment variable QUARLO_API_BASE_URL, read at each fetch.
  std::optional<std::string> fallbackBaseURL;
  // How long a fetched server list is served without asking again.
  Duration serversFreshFor = 90s;
};

class Service final : public ServiceAPI {
 public:
  explicit Service(ServiceOptions opts = {});
  // Stops forwarding and closes the coordinator; nothing keeps running.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Snapshots to show, in order. One consumer; never closed.
  std::shared_ptr<Queue<vpn::Snapshot>> Events() const override { return events; }
  // The only traffic mode is "full", whatever `mode` says. Replaces the
  // coordinator, so a running tunnel goes down.
  Error SetTrafficMode(std::string_view mode) override;
  // Whether the tunnel is checked, while connected, for traffic passing
  // through it (on unless turned off). A change is stored with the other
  // settings and applies from the next connect; a failed save changes
  // nothing.
  bool GetLivenessChecks() override;
  Error SetLivenessChecks(bool enabled) override;
  // Whether everything outside the tunnel is blocked while the user wants to
  // be connected and the tunnel is down (on unless turned off). A change is
  // stored with the other settings and applies at once: turned off, the
  // block goes; turned on while connected, it comes. A failed save changes
  // nothing.
  bool GetTrafficBlocking() override;
  Error SetTrafficBlocking(bool enabled) override;
  // The network guard of the current connection.
  NetworkGuardDTO GetNetworkGuard() override;
  // Whether a lost tunnel is brought back by itself (off unless turned on).
  // A change is stored with the other settings, the reconnect interval
  // kept as it is, and applies from the next connect; a failed save changes
  // nothing.
  bool GetAutoReconnect() override;
  Error SetAutoReconnect(bool enabled) override;
  // Runs access activation; on success adopts the result (a running tunnel
  // goes down) and stores it. A failure's text is the message for the user.
  Result<ActivationDTO> ActivateAccess(std::string_view input) override;
  Error Connect() override;
  Error Disconnect() override;
  SnapshotDTO GetSnapshot() override;
  // The machine resumed or its network changed: the tunnel, if up, is
  // checked now.
  void CheckLiveness(std::string_view why) override;
  // Whether a lost tunnel is being brought back by itself (the snapshot
  // meanwhile says "error" or "connecting").
  bool GetRecovering() override;
  std::string GetRuntimeLogPath() override;
  // The last `maxBytes` bytes of the engine's log (64 KiB for 0 or less, at
  // most 512 KiB), starting at a line when the window cuts one; "" on any
  // problem.
  std::string GetRuntimeLogTail(int64_t maxBytes) override;
  ActivationDTO GetActivation() override;
  // Forgets the activation, the settings, the selection and the server list.
  Error ResetKey() override;
  Error Close() override;

  // A fresh, measured, sorted list; the cached one when the fetch fails.
  Result<std::vector<ServerDTO>> GetServers() override;
  ServerSelectionDTO GetServerSelection() override;
  // Validates and stores a selection ("auto" or "manual" with a server id);
  // nothing is checked against the server list.
  Result<ServerSelectionDTO> SetServerSelection(std::string_view mode, std::string_view serverID) override;

  // ---- internal steps, public for tests ----

  // Installs `next` as the current coordinator; the caller holds mu.
  void setCoordinatorLocked(std::shared_ptr<core::VPNCoordinator> next);
  // The cached list while fresh (unless forced), else a fetch; a failed fetch
  // falls back to the cached list when there is one.
  Result<std::vector<ServerDTO>> refreshServers(const Token& tok, bool force, bool probe);
  // One request to the servers API, then mapping, probing, sorting and the
  // subscription links' narrowing.
  Result<std::vector<ServerDTO>> fetchServers(const Token& tok, bool probe);
  // The cached list whatever its age; fetched (when `refresh`) while empty.
  Result<std::vector<ServerDTO>> serversForConnect(const Token& tok, bool refresh);
  // The server for the next connect: the best one in "auto" mode, the chosen
  // one in "manual" mode; none when the connect should use its own link.
  Result<std::optional<core::ServerOverride>> resolveConnectOverride(const Token& tok, std::string_view mode,
                                                                     std::string_view serverID);

 private:
  // A new coordinator from the current activation; the caller holds mu.
  void ReplaceCoordinatorLocked();
  Result<std::string> RuntimeLogPath() const;
  // Stores one settings change, then makes it the shared settings; nothing
  // changes when the save fails.
  Error SaveSetting(const std::function<void(quarlo::settings::Settings&)>& change);

  const ServiceOptions opts;
  const std::shared_ptr<api::APIClient> apiClient;
  const std::shared_ptr<api::WebClient> httpClient;  // the servers API only; may be empty
  const std::shared_ptr<Queue<vpn::Snapshot>> events;
  // Shared with every coordinator; written under mu.
  const std::shared_ptr<core::SharedSettings> settings;

  std::mutex mu;
  core::ActivateResult activation;
  std::shared_ptr<core::VPNCoordinator> coord;
  ServerSelectionDTO selection;
  std::vector<ServerDTO> servers;
  std::optional<SteadyClock::time_point> serversAt;  // none: never fetched
  std::optional<Signal> stopCh;  // ends the current forwarding task
  TaskGroup forwarders;          // at most one task: the retired one is joined first
};

// The service with the product's defaults, or with `opts`. Never fails.
std::shared_ptr<Service> NewService(ServiceOptions opts = {});

// The servers API's HTTP client: 9 seconds per request, no proxy, the
// default redirect rule.
Result<std::shared_ptr<api::WebClient>> newHTTPClient();

// The log tail rules on a given file (see GetRuntimeLogTail).
std::string ReadLogTail(const std::string& path, int64_t maxBytes);

}  // namespace quarlo::appservice
