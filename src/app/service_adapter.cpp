/*
 * Adapts the appservice layer to the app's BackendService interface. NewBackendService makes one
 * appservice::Service from default options and wraps it. Every override passes its arguments to
 * that service and returns its result unchanged, adding no locking, state or translation of its
 * own.
 */
#include "app/app.h"
#include "appservice/service.h"

namespace quarlo::app {
namespace {

class ServiceAdapter final : public BackendService {
 public:
  // Takes shared ownership of the service. Every method dereferences s_ without a check, so the
  // pointer passed in must not be null.
  explicit ServiceAdapter(std::shared_ptr<appservice::Service> s) : s_(std::move(s)) {}

  // Returns the service's own queue pointer, so whoever reads it shares that queue with the
  // service.
  std::shared_ptr<vpn::SnapshotQueue> Events() override { return s_->Events(); }
  Error SetTrafficMode(std::string_view mode) override { return s_->SetTrafficMode(mode); }
  Result<appservice::ActivationDTO> ActivateAccess(std::string_view link) override { return s_->ActivateAccess(link); }
  Error Connect() override { return s_->Connect(); }
  Error Disconnect() override { return s_->Disconnect(); }
  appservice::SnapshotDTO GetSnapshot() override { return s_->GetSnapshot(); }
  std::string GetRuntimeLogPath() override { return s_->GetRuntimeLogPath(); }
  // maxBytes passes through unchecked; any bound on it is the service's to apply.
  std::string GetRuntimeLogTail(int64_t maxBytes) override { return s_->GetRuntimeLogTail(maxBytes); }
  appservice::ActivationDTO GetActivation() override { return s_->GetActivation(); }
  Error ResetKey() override { return s_->ResetKey(); }
  Error Close() override { return s_->Close(); }
  void CheckLiveness(std::string_view why) override { s_->CheckLiveness(why); }
  bool GetRecovering() override { return s_->GetRecovering(); }
  bool GetLivenessChecks() override { return s_->GetLivenessChecks(); }
  Error SetLivenessChecks(bool enabled) override { return s_->SetLivenessChecks(enabled); }
  bool GetTrafficBlocking() override { return s_->GetTrafficBlocking(); }
  Error SetTrafficBlocking(bool enabled) override { return s_->SetTrafficBlocking(enabled); }
  appservice::NetworkGuardDTO GetNetworkGuard() override { return s_->GetNetworkGuard(); }
  bool GetAutoReconnect() override { return s_->GetAutoReconnect(); }
  Error SetAutoReconnect(bool enabled) override { return s_->SetAutoReconnect(enabled); }
  Result<std::vector<appservice::ServerDTO>> GetServers() override { return s_->GetServers(); }
  appservice::ServerSelectionDTO GetServerSelection() override { return s_->GetServerSelection(); }
  Result<appservice::ServerSelectionDTO> SetServerSelection(std::string_view mode,
                                                            std::string_view serverID) override {
    return s_->SetServerSelection(mode, serverID);
  }

 private:
  // The adapter's only state, shared with any other holder of the same service.
  std::shared_ptr<appservice::Service> s_;
};

}  // namespace

// Each call builds a new service and a new adapter. Only the options record is shared: it is made
// once, on first use, and kept for the life of the program.
std::shared_ptr<BackendService> NewBackendService() {
  // A named record: GCC 12 at -O3 misreads the defaulted temporary as
  // possibly uninitialised.
  static const appservice::ServiceOptions defaults;
  return std::make_shared<ServiceAdapter>(appservice::NewService(defaults));
}

}  // namespace quarlo::app
