// What the backend needs from the application service. The real service is
// adapted to it (service_adapter.cpp); tests drive the backend through a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appservice/dto.h"
#include "appservice/servers.h"
#include "base/error.h"
#include "vpn/connection.h"

namespace quarlo::app {

class BackendService {
 public:
  virtual ~BackendService() = default;

  // The service's snapshot queue; the backend is its one consumer.
  virtual std::shared_ptr<vpn::SnapshotQueue> Events() = 0;
  virtual Error SetTrafficMode(std::string_view mode) = 0;
  virtual Result<appservice::ActivationDTO> ActivateAccess(std::string_view link) = 0;
  virtual Error Connect() = 0;
  virtual Error Disconnect() = 0;
  virtual appservice::SnapshotDTO GetSnapshot() = 0;
  virtual std::string GetRuntimeLogPath() = 0;
  virtual std::string GetRuntimeLogTail(int64_t maxBytes) = 0;
  virtual appservice::ActivationDTO GetActivation() = 0;
  virtual Error ResetKey() = 0;
  virtual Error Close() = 0;
  // The machine resumed or its network changed: check the tunnel now.
  virtual void CheckLiveness(std::string_view why) = 0;
  // A lost tunnel is being brought back by itself.
  virtual bool GetRecovering() = 0;
  // The tunnel's liveness checks (stored with the settings).
  virtual bool GetLivenessChecks() = 0;
  virtual Error SetLivenessChecks(bool enabled) = 0;
  // The block of all traffic outside the tunnel while it is down (stored
  // with the settings), and the guard that holds it.
  virtual bool GetTrafficBlocking() = 0;
  virtual Error SetTrafficBlocking(bool enabled) = 0;
  virtual appservice::NetworkGuardDTO GetNetworkGuard() = 0;
  // Reconnecting by itself after a loss (stored with the settings).
  virtual bool GetAutoReconnect() = 0;
  virtual Error SetAutoReconnect(bool enabled) = 0;
  virtual Result<std::vector<appservice::ServerDTO>> GetServers() = 0;
  virtual appservice::ServerSelectionDTO GetServerSelection() = 0;
  virtual Result<appservice::ServerSelectionDTO> SetServerSelection(std::string_view mode,
                                                                    std::string_view serverID) = 0;
};

}  // namespace quarlo::app
