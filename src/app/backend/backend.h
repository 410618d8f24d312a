// The page's calls that need more than the application service: every
// failed user action is also announced to the page as "vpn:error"
// (cancellations excepted), and the toggle, the autostart switch and the
// traffic mode live here. It owns the shell's start-up and shutdown hooks
// and the snapshot events. BindBackend binds these and the service's own
// calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/os_events.h"
#include "app/backend/toggle.h"
#include "app/bridge/bridge.h"
#include "app/bridge/host.h"
#include "appservice/service_api.h"
#include "base/duration.h"
#include "base/task_group.h"
#include "base/token.h"
#include "settings/settings.h"

namespace quarlo::app {

inline constexpr std::string_view kEventSnapshot = "vpn:snapshot";
inline constexpr std::string_view kEventError = "vpn:error";
inline constexpr std::string_view kEventReset = "vpn:reset";

// The autostart operations the backend calls; the defaults are the real ones.
struct AutoStartHooks {
  std::function<void()> syncFromRegistry;
  std::function<Error(bool enabled)> syncSetting;
  std::function<bool()> getStartVpnWithSystem;
  std::function<Error(bool enabled)> setStartVpnWithSystem;
};

struct BackendOptions {
  settings::StoreOptions store;
  // Whether this process was started by the system's autostart. Empty: it
  // was not (the launcher passes launchedByAutoStart).
  std::function<bool()> launchedByAutoStart;
  Duration autoConnectDelay = 2s;
  // Starts the tray at start-up; it stops at shutdown. Empty: no tray (the
  // launcher gives the system tray, see TrayHooksFor).
  std::function<StopFn(const ShellContextPtr&, class Backend&)> startTray;
  // Unset members: the real autostart operations.
  AutoStartHooks autostart;
  // Sleep and network changes ask the service to check the tunnel, from
  // Startup to Shutdown.
  OsEventOptions osEvents;
};

class Backend {
 public:
  Backend(std::shared_ptr<appservice::ServiceAPI> service, BackendOptions opts);
  // Ends the background tasks if Shutdown never ran.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  Result<appservice::ActivationDTO> ActivateAccess(std::string_view link);
  Error Connect();
  Error Disconnect();
  // The power button's and the tray's toggle: ToggleActionFor on the
  // service's current snapshot and guard. A click during a connect or
  // disconnect does nothing and succeeds.
  Error Toggle();
  // The decision alone, and the act alone (Ignore does nothing), for a
  // caller that decides at once and acts later.
  ToggleAction CurrentToggle();
  Error RunToggle(ToggleAction action);
  Error ResetKey();
  Result<appservice::ServerSelectionDTO> SetServerSelection(std::string_view mode, std::string_view serverID);
  bool GetStartVpnWithSystem();
  Error SetStartVpnWithSystem(bool enabled);
  Error SetTrafficBlocking(bool enabled);
  std::string GetTrafficMode();
  Error SetTrafficMode(std::string_view mode);

  // The shell's hooks, run once each.
  void Startup(const ShellContextPtr& ctx);
  void Shutdown(const ShellContextPtr& ctx);

  // The shell context kept by Startup; empty before.
  ShellContextPtr Context() const;
  // Every snapshot forwarded to the page also goes to `fn`, starting with
  // the last one forwarded before it was set, and that one again after the
  // traffic-blocking switch changed (it changes what a snapshot means to the
  // tray). Called under the backend's lock: `fn` must only queue. Empty:
  // none; once this returns, the previous listener is not called again.
  using SnapshotListener = std::function<void(const appservice::SnapshotDTO&)>;
  void SetSnapshotListener(SnapshotListener fn);
  appservice::ServiceAPI& Service() { return *service_; }

 private:
  void forwardSnapshots();
  void emitError(const Error& err);
  void Emit(std::string_view name, const json& payload);

  const std::shared_ptr<appservice::ServiceAPI> service_;
  BackendOptions opts_;

  mutable std::mutex mu;
  ShellContextPtr ctx_;  // guarded by mu
  StopFn stopTray_;      // guarded by mu
  std::unique_ptr<OsEventRelay> osEvents_;  // guarded by mu
  SnapshotListener snapshotListener_;        // guarded by mu
  std::optional<appservice::SnapshotDTO> lastSnapshot_;  // guarded by mu; the last one forwarded

  Signal shuttingDown_;
  TaskGroup tasks_;  // the snapshot forwarder and the delayed auto-connect
};

std::unique_ptr<Backend> NewBackend(std::shared_ptr<appservice::ServiceAPI> service, BackendOptions opts = {});

// Binds every call the page makes under its method's name (app/bind.h), on
// the backend where it adds a rule and on the service otherwise. Arguments
// are positional JSON values; records travel with their JSON keys.
void BindBackend(Dispatcher& d, Backend& b);

// A second launch brings the window back: unminimise, show and centre, once
// each; nothing before the shell started.
void OnSecondLaunch(Backend& b);

}  // namespace quarlo::app
