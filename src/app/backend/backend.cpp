/*
 * Holds the page-facing backend built on the service interface. Failed user actions are announced
 * as error events. Startup keeps the shell context, syncs autostart, starts an optional tray and
 * the OS event relay, and runs the snapshot forwarder plus an optional delayed connect. Shutdown
 * tears these down in reverse order. The mu lock guards the context, tray stopper, relay, listener
 * and last snapshot across threads.
 */
#include "app/backend/backend.h"

#include "app/backend/autostart.h"

namespace quarlo::app {

// Only the autostart hooks get defaults here. startTray and launchedByAutoStart may stay empty and
// are checked where they are used.
Backend::Backend(std::shared_ptr<appservice::ServiceAPI> service, BackendOptions opts)
    : service_(std::move(service)), opts_(std::move(opts)) {
  const settings::StoreOptions store = opts_.store;
  AutoStartHooks& a = opts_.autostart;
  if (!a.syncFromRegistry) a.syncFromRegistry = [store] { syncAutoStartSettingsFromRegistry(store); };
  if (!a.syncSetting) a.syncSetting = [store](bool enabled) { return syncAutoStartSetting(enabled, store); };
  if (!a.getStartVpnWithSystem) a.getStartVpnWithSystem = [store] { return app::GetStartVpnWithSystem(store); };
  if (!a.setStartVpnWithSystem) {
    a.setStartVpnWithSystem = [store](bool enabled) { return app::SetStartVpnWithSystem(store, enabled); };
  }
}

// The relay is destroyed outside the lock. Firing the signal then lets Wait join the forwarder and
// any pending delayed connect before members go away.
Backend::~Backend() {
  std::unique_ptr<OsEventRelay> relay;
  {
    std::lock_guard lock(mu);
    relay = std::move(osEvents_);
  }
  relay.reset();
  shuttingDown_.Fire();
  tasks_.Wait();
}

std::unique_ptr<Backend> NewBackend(std::shared_ptr<appservice::ServiceAPI> service, BackendOptions opts) {
  return std::make_unique<Backend>(std::move(service), std::move(opts));
}

ShellContextPtr Backend::Context() const {
  std::lock_guard lock(mu);
  return ctx_;
}

// Takes mu through Context, so it must never be called while mu is held.
void Backend::Emit(std::string_view name, const json& payload) {
  if (auto ctx = Context()) ctx->EmitEvent(name, payload);
}

void Backend::emitError(const Error& err) {
  // A cancelled connect or disconnect is the user's own doing, not a failure.
  if (!err || Is(err, ErrCanceled)) return;
  Emit(kEventError, err.Text());
}

Result<appservice::ActivationDTO> Backend::ActivateAccess(std::string_view link) {
  auto r = service_->ActivateAccess(link);
  if (!r) emitError(r.error());
  return r;
}

Error Backend::Connect() {
  Error err = service_->Connect();
  emitError(err);
  return err;
}

Error Backend::Disconnect() {
  Error err = service_->Disconnect();
  emitError(err);
  return err;
}

// The snapshot and the guard are read in two separate service calls and combined by
// ToggleActionFor.
ToggleAction Backend::CurrentToggle() {
  appservice::SnapshotDTO s = service_->GetSnapshot();
  return ToggleActionFor(s.State, s.Recovering, service_->GetNetworkGuard().Holding);
}

Error Backend::RunToggle(ToggleAction action) {
  switch (action) {
    case ToggleAction::Connect:
      return Connect();
    case ToggleAction::Disconnect:
      return Disconnect();
    case ToggleAction::Ignore:
      break;
  }
  return {};
}

Error Backend::Toggle() { return RunToggle(CurrentToggle()); }

// Replays the last forwarded snapshot at once, still under the lock.
void Backend::SetSnapshotListener(SnapshotListener fn) {
  std::lock_guard lock(mu);
  snapshotListener_ = std::move(fn);
  if (snapshotListener_ && lastSnapshot_) snapshotListener_(*lastSnapshot_);
}

Error Backend::ResetKey() {
  Error err = service_->ResetKey();
  if (err) {
    emitError(err);
    return err;
  }
  Emit(kEventReset, nullptr);
  return {};
}

Result<appservice::ServerSelectionDTO> Backend::SetServerSelection(std::string_view mode, std::string_view serverID) {
  auto r = service_->SetServerSelection(mode, serverID);
  if (!r) emitError(r.error());
  return r;
}

bool Backend::GetStartVpnWithSystem() { return opts_.autostart.getStartVpnWithSystem(); }
Error Backend::SetStartVpnWithSystem(bool enabled) { return opts_.autostart.setStartVpnWithSystem(enabled); }
// The listener gets the last snapshot again even if the service call failed. The page does not.
Error Backend::SetTrafficBlocking(bool enabled) {
  Error err = service_->SetTrafficBlocking(enabled);
  // The guard may have gone up or down with it.
  std::lock_guard lock(mu);
  if (snapshotListener_ && lastSnapshot_) snapshotListener_(*lastSnapshot_);
  return err;
}

std::string Backend::GetTrafficMode() { return settings::TrafficModeFull.str(); }

// Only the full tunnel exists; whatever mode is asked for, "full" is stored.
Error Backend::SetTrafficMode(std::string_view) {
  Error err = settings::Update(
      [](settings::Settings& s) {
        s.Connection.TrafficMode = settings::TrafficModeFull;
        return true;
      },
      opts_.store);
  if (err) return err;
  return service_->SetTrafficMode(settings::TrafficModeFull.str());
}

// The autostart sync runs before settings are loaded, and a failed entry sync is only logged.
void Backend::Startup(const ShellContextPtr& ctx) {
  {
    std::lock_guard lock(mu);
    ctx_ = ctx;
  }
  opts_.autostart.syncFromRegistry();
  // Loaded after the registry sync, which may have switched settings on.
  settings::Settings s = settings::LoadOrDefault(opts_.store);
  if (Error err = opts_.autostart.syncSetting(s.App.StartWithWindows)) {
    ctx->LogWarning("failed to sync Windows autostart: " + err.Text());
  }
  // With no startTray hook there is no tray, and the empty stopper is skipped at Shutdown.
  StopFn stop = opts_.startTray ? opts_.startTray(ctx, *this) : StopFn();
  auto relay = std::make_unique<OsEventRelay>(
      [service = service_](std::string_view why) { service->CheckLiveness(why); }, opts_.osEvents);
  {
    std::lock_guard lock(mu);
    stopTray_ = std::move(stop);
    osEvents_ = std::move(relay);
  }
  tasks_.Go([this] { forwardSnapshots(); });

  // An empty launchedByAutoStart counts as not launched by autostart, so no connect is scheduled.
  // Otherwise it waits autoConnectDelay unless shutdown is signalled first.
  if (opts_.launchedByAutoStart && opts_.launchedByAutoStart() && s.Connection.AutoConnectOnLaunch && service_->GetActivation().Active) {
    Duration delay = opts_.autoConnectDelay;
    tasks_.Go([this, delay] {
      if (shuttingDown_.WaitFor(delay)) return;
      Connect();
    });
  }
}

// The order is: stop the tray, destroy the relay, fire the signal, close the service, then join
// the tasks.
void Backend::Shutdown(const ShellContextPtr&) {
  StopFn stop;
  std::unique_ptr<OsEventRelay> relay;
  {
    std::lock_guard lock(mu);
    stop = std::move(stopTray_);
    stopTray_ = nullptr;
    relay = std::move(osEvents_);
  }
  if (stop) stop();
  // No check may reach the service once it closes.
  relay.reset();
  shuttingDown_.Fire();
  service_->Close();
  tasks_.Wait();
}

// Emits before locking because Emit locks mu itself. The listener call and the lastSnapshot_
// update happen together under the lock.
void Backend::forwardSnapshots() {
  std::shared_ptr<vpn::SnapshotQueue> events = service_->Events();
  if (!events) return;
  while (auto snap = events->Receive(Token(), &shuttingDown_)) {
    appservice::SnapshotDTO dto = appservice::mapSnapshot(*snap);
    Emit(kEventSnapshot, dto);
    std::lock_guard lock(mu);
    if (snapshotListener_) snapshotListener_(dto);
    lastSnapshot_ = std::move(dto);
  }
}

// Does nothing before Startup has stored a context.
void OnSecondLaunch(Backend& b) {
  ShellContextPtr ctx = b.Context();
  if (!ctx) return;
  ctx->WindowUnminimise();
  ctx->WindowShow();
  ctx->WindowCenter();
}

}  // namespace quarlo::app
