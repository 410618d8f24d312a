// Every call the page makes, one line each. A new call is a method on the
// service's interface (or on the backend, when it adds a rule), its line
// here, and its entry in the front end's api.ts.
#include "app/backend/backend.h"
#include "app/bridge/bind.h"

namespace quarlo::app {

void BindBackend(Dispatcher& d, Backend& b) {
  using S = appservice::ServiceAPI;
  S& s = b.Service();
  // The calls the backend adds a rule to.
  Bind(d, "ActivateAccess", b, &Backend::ActivateAccess);
  Bind(d, "Connect", b, &Backend::Connect);
  Bind(d, "Disconnect", b, &Backend::Disconnect);
  Bind(d, "Toggle", b, &Backend::Toggle);
  Bind(d, "ResetKey", b, &Backend::ResetKey);
  Bind(d, "SetServerSelection", b, &Backend::SetServerSelection);
  Bind(d, "GetStartVpnWithSystem", b, &Backend::GetStartVpnWithSystem);
  Bind(d, "SetStartVpnWithSystem", b, &Backend::SetStartVpnWithSystem);
  Bind(d, "SetTrafficBlocking", b, &Backend::SetTrafficBlocking);
  Bind(d, "GetTrafficMode", b, &Backend::GetTrafficMode);
  Bind(d, "SetTrafficMode", b, &Backend::SetTrafficMode);
  // The rest go straight to the service.
  Bind(d, "GetSnapshot", s, &S::GetSnapshot);
  Bind(d, "GetRecovering", s, &S::GetRecovering);
  Bind(d, "GetRuntimeLogPath", s, &S::GetRuntimeLogPath);
  Bind(d, "GetRuntimeLogTail", s, &S::GetRuntimeLogTail);
  Bind(d, "GetActivation", s, &S::GetActivation);
  Bind(d, "GetServers", s, &S::GetServers);
  Bind(d, "GetServerSelection", s, &S::GetServerSelection);
  Bind(d, "GetLivenessChecks", s, &S::GetLivenessChecks);
  Bind(d, "SetLivenessChecks", s, &S::SetLivenessChecks);
  Bind(d, "GetTrafficBlocking", s, &S::GetTrafficBlocking);
  Bind(d, "GetNetworkGuard", s, &S::GetNetworkGuard);
  Bind(d, "GetAutoReconnect", s, &S::GetAutoReconnect);
  Bind(d, "SetAutoReconnect", s, &S::SetAutoReconnect);
}

}  // namespace quarlo::app
