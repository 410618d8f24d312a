// The VPN coordinator: turns what the user has (an activation, a chosen
// server, the settings) into connect requests for the engine manager it owns.
// Disconnect, status and events pass straight through to the manager.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/client.h"
#include "base/error.h"
#include "base/token.h"
#include "core/access.h"
#include "core/guard_keeper.h"
#include "core/server_override.h"
#include "settings/settings.h"
#include "vpn/connection.h"
#include "vpn/singbox/manager.h"

namespace quarlo::core {

// The application's settings record, owned by the service and read by its
// coordinators at every connect, so a connect sees the values in force at
// that moment. Reads and writes are serialised here.
class SharedSettings {
 public:
  explicit SharedSettings(settings::Settings s) : value(std::move(s)) {}
  settings::Settings Get() const {
    std::lock_guard lock(mu);
    return value;
  }
  void Set(settings::Settings s) {
    std::lock_guard lock(mu);
    value = std::move(s);
  }
  void Update(const std::function<void(settings::Settings&)>& fn) {
    std::lock_guard lock(mu);
    fn(value);
  }

 private:
  mutable std::mutex mu;
  settings::Settings value;
};

struct CoordinatorOptions {
  // Options of the engine manager the coordinator creates.
  vpn::singbox::ManagerOptions manager;
  // Creates the manager instead (tests substitute a fake); empty: the engine
  // manager with `manager`.
  std::function<std::unique_ptr<vpn::Manager>()> newManager;
  // Creates the network guard (tests substitute a fake); empty: this
  // system's (DefaultNetworkGuard).
  GuardKeeper::Factory newGuard;
};

// This system's network guard for an engine manager with `opts`: the Linux
// helper with the engine's mark, or the Windows filters with the engine's
// executable, both letting the networks the engine routes direct through.
std::unique_ptr<platform::NetworkGuard> DefaultNetworkGuard(const vpn::singbox::ManagerOptions& opts);

// Every failure of a connect request before the manager is asked.
inline constexpr std::string_view kErrAPIClientNotConfigured = "api client is not configured";
inline constexpr std::string_view kErrAccessLinkMissing = "access link is missing, login again";
inline constexpr std::string_view kErrEmptyVLESSURI = "empty vless URI in API response";

// While the user wants to be connected (from Connect to Disconnect or Close)
// the coordinator holds the network guard, unless the settings turn the block
// off: the moments when the engine is down leak nothing. A guard that cannot
// be raised never stops the connect; the status says why.
class VPNCoordinator {
 public:
  VPNCoordinator(std::shared_ptr<api::APIClient> apiClient, std::shared_ptr<SharedSettings> settings,
                 ActivateResult activation, CoordinatorOptions opts = {});
  VPNCoordinator(const VPNCoordinator&) = delete;
  VPNCoordinator& operator=(const VPNCoordinator&) = delete;

  // Builds the request and hands it to the manager with the same token.
  Error Connect(const Token& tok);
  // Being already disconnected counts as success.
  Error Disconnect(const Token& tok);
  // Disconnects while connected, connecting or disconnecting; else connects.
  Error Toggle(const Token& tok);
  vpn::Snapshot Snapshot() const;
  std::shared_ptr<vpn::SnapshotQueue> Events();
  void CheckLiveness(std::string_view why);
  // Whether the manager is bringing a lost tunnel back by itself.
  bool Recovering() const;
  // The network guard: whether it holds, and why it could not be raised.
  GuardStatus Guard() const;
  // The block setting changed: lifted at once when turned off; raised at
  // once when turned on while the user wants to be connected.
  void SetTrafficBlocking(bool enabled);
  ActivateResult Activation() const;
  // The server for the next connect; none clears it.
  void SetServerOverride(std::optional<ServerOverride> o);
  // Lifts the guard and closes the manager; the coordinator is not used
  // afterwards.
  Error Close();

  // The request for the next connect. Fetches the profile when the activation
  // holds no link yet and keeps it for later connects.
  Result<vpn::ConnectConfig> buildConnectConfig(const Token& tok);

 private:
  bool BlockingWanted() const;

  const std::shared_ptr<api::APIClient> apiClient;  // may be empty
  // Before the manager, which tells it of every new tunnel interface.
  const std::shared_ptr<GuardKeeper> guard;
  const std::unique_ptr<vpn::Manager> manager;
  const std::shared_ptr<SharedSettings> settings;  // may be empty

  mutable std::mutex mu;  // guards the fields below; never held across a call out
  ActivateResult activation;
  std::optional<ServerOverride> override;
  bool wantConnected = false;  // from a Connect to a Disconnect or Close
};

std::shared_ptr<VPNCoordinator> NewVPNCoordinator(std::shared_ptr<api::APIClient> apiClient,
                                                  std::shared_ptr<SharedSettings> settings,
                                                  ActivateResult activation, CoordinatorOptions opts = {});

}  // namespace quarlo::core
