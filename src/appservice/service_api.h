// The application service as the user interface calls it: Service implements
// it, and the app tests drive the backend through a fake of it. Each call is
// described on Service.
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

namespace quarlo::appservice {

class ServiceAPI {
 public:
  virtual ~ServiceAPI() = default;

  // Snapshots to show, in order; the backend is its one consumer.
  virtual std::shared_ptr<vpn::SnapshotQueue> Events() const = 0;
  virtual Error SetTrafficMode(std::string_view mode) = 0;
  virtual bool GetLivenessChecks() = 0;
  virtual Error SetLivenessChecks(bool enabled) = 0;
  virtual bool GetTrafficBlocking() = 0;
  virtual Error SetTrafficBlocking(bool enabled) = 0;
  virtual NetworkGuardDTO GetNetworkGuard() = 0;
  virtual bool GetAutoReconnect() = 0;
  virtual Error SetAutoReconnect(bool enabled) = 0;
  virtual Result<ActivationDTO> ActivateAccess(std::string_view input) = 0;
  virtual Error Connect() = 0;
  virtual Error Disconnect() = 0;
  virtual SnapshotDTO GetSnapshot() = 0;
  virtual void CheckLiveness(std::string_view why) = 0;
  virtual bool GetRecovering() = 0;
  virtual std::string GetRuntimeLogPath() = 0;
  virtual std::string GetRuntimeLogTail(int64_t maxBytes) = 0;
  virtual ActivationDTO GetActivation() = 0;
  virtual Error ResetKey() = 0;
  virtual Error Close() = 0;
  virtual Result<std::vector<ServerDTO>> GetServers() = 0;
  virtual ServerSelectionDTO GetServerSelection() = 0;
  virtual Result<ServerSelectionDTO> SetServerSelection(std::string_view mode, std::string_view serverID) = 0;
};

}  // namespace quarlo::appservice
