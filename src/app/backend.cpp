/*
 * Sits between the page and the application service: most calls forward to the service, and failed
 * user actions are also announced to the page as error events. Startup keeps the shell context,
 * brings the autostart entry and settings into step, starts the tray and the OS event relay, and
 * launches the snapshot forwarder and an optional delayed connect on the task group. Shutdown
 * undoes this in reverse, and the destructor covers the case where it never ran. The context, tray
 * stopper, relay, listener and last snapshot are shared between threads under mu. BindBackend
 * exposes the methods to the dispatcher with positional argument checks.
 */
#include "app/backend.h"

#include "app/autostart.h"
#include "app/startup.h"

namespace quarlo::app {

// Every empty hook is filled here, so later calls can invoke them without checking for emptiness.
Backend::Backend(std::shared_ptr<BackendService> service, BackendOptions opts)
    : service_(std::move(service)), opts_(std::move(opts)) {
  // Without a launchedByAutoStart hook, the process-wide check from startup.h decides.
  if (!opts_.launchedByAutoStart) opts_.launchedByAutoStart = [] { return launchedByAutoStart(); };
  if (!opts_.startTray) opts_.startTray = startSystemTray;
  // The autostart lambdas capture this copy of the store options by value, not opts_.
  const settings::StoreOptions store = opts_.store;
  AutoStartHooks& a = opts_.autostart;
  if (!a.syncFromRegistry) a.syncFromRegistry = [store] { syncAutoStartSettingsFromRegistry(store); };
  if (!a.syncSetting) a.syncSetting = [store](bool enabled) { return syncAutoStartSetting(enabled, store); };
  if (!a.getStartVpnWithSystem) a.getStartVpnWithSystem = [store] { return getStartVpnWithSystem(store); };
  if (!a.setStartVpnWithSystem) {
    a.setStartVpnWithSystem = [store](bool enabled) { return setStartVpnWithSystem(store, enabled); };
  }
}

// The relay is moved out under the lock and destroyed outside it, so its teardown never runs while
// mu is held. Firing shuttingDown_ ends the snapshot forwarder and a pending delayed connect, and
// Wait joins them before the members they touch are destroyed.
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

std::unique_ptr<Backend> NewBackend(std::shared_ptr<BackendService> service, BackendOptions opts) {
  return std::make_unique<Backend>(std::move(service), std::move(opts));
}

// Returns a copy taken under the lock, so a caller on another thread, such as the second-launch
// listener, holds its own reference.
ShellContextPtr Backend::Context() const {
  std::lock_guard lock(mu);
  return ctx_;
}

// Before Startup there is no context and the event is silently dropped.
void Backend::emit(std::string_view name, const json& payload) {
  if (auto ctx = Context()) ctx->EmitEvent(name, payload);
}

// Connect and Disconnect pass every result here, including success, which is why an empty error
// returns at once.
void Backend::emitError(const Error& err) {
  // A cancelled connect or disconnect is the user's own doing, not a failure.
  if (!err || Is(err, ErrCanceled)) return;
  emit(kEventError, err.Text());
}

// The error is announced and the result is returned unchanged either way.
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

// The snapshot and the guard come from two separate service calls, and toggleActionFor combines
// the state, the recovering flag and whether the guard is holding.
ToggleAction Backend::CurrentToggle() {
  appservice::SnapshotDTO s = service_->GetSnapshot();
  return toggleActionFor(s.State, s.Recovering, service_->GetNetworkGuard().Holding);
}

// Ignore falls through to an empty error, so an ignored click reports success.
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

// The last forwarded snapshot is replayed at once, under the lock. For example, a listener set
// after three snapshots receives the third immediately and then every later one.
void Backend::SetSnapshotListener(SnapshotListener fn) {
  std::lock_guard lock(mu);
  snapshotListener_ = std::move(fn);
  if (snapshotListener_ && lastSnapshot_) snapshotListener_(*lastSnapshot_);
}

// The reset event is sent only on success, and a failure produces only the error event.
Error Backend::ResetKey() {
  Error err = service_->ResetKey();
  if (err) {
    emitError(err);
    return err;
  }
  emit(kEventReset, nullptr);
  return {};
}

// These forward to the service and announce no errors to the page.
appservice::SnapshotDTO Backend::GetSnapshot() { return service_->GetSnapshot(); }
bool Backend::GetRecovering() { return service_->GetRecovering(); }
std::string Backend::GetRuntimeLogPath() { return service_->GetRuntimeLogPath(); }
std::string Backend::GetRuntimeLogTail(int64_t maxBytes) { return service_->GetRuntimeLogTail(maxBytes); }
appservice::ActivationDTO Backend::GetActivation() { return service_->GetActivation(); }
Result<std::vector<appservice::ServerDTO>> Backend::GetServers() { return service_->GetServers(); }
appservice::ServerSelectionDTO Backend::GetServerSelection() { return service_->GetServerSelection(); }

Result<appservice::ServerSelectionDTO> Backend::SetServerSelection(std::string_view mode, std::string_view serverID) {
  auto r = service_->SetServerSelection(mode, serverID);
  if (!r) emitError(r.error());
  return r;
}

bool Backend::GetStartVpnWithSystem() { return opts_.autostart.getStartVpnWithSystem(); }
Error Backend::SetStartVpnWithSystem(bool enabled) { return opts_.autostart.setStartVpnWithSystem(enabled); }
bool Backend::GetLivenessChecks() { return service_->GetLivenessChecks(); }
Error Backend::SetLivenessChecks(bool enabled) { return service_->SetLivenessChecks(enabled); }
bool Backend::GetTrafficBlocking() { return service_->GetTrafficBlocking(); }
// The last snapshot is replayed to the listener even when the service call failed. It is not sent
// to the page, and the service's error is returned afterwards.
Error Backend::SetTrafficBlocking(bool enabled) {
  Error err = service_->SetTrafficBlocking(enabled);
  // The guard may have gone up or down with it.
  std::lock_guard lock(mu);
  if (snapshotListener_ && lastSnapshot_) snapshotListener_(*lastSnapshot_);
  return err;
}
appservice::NetworkGuardDTO Backend::GetNetworkGuard() { return service_->GetNetworkGuard(); }
bool Backend::GetAutoReconnect() { return service_->GetAutoReconnect(); }
Error Backend::SetAutoReconnect(bool enabled) { return service_->SetAutoReconnect(enabled); }

// Always reports the full tunnel, whatever the stored settings say.
std::string Backend::GetTrafficMode() { return settings::TrafficModeFull.str(); }

// Only the full tunnel exists; whatever mode is asked for, "full" is stored.
Error Backend::SetTrafficMode(std::string_view) {
  // The settings file is written first, and the lambda returns true so the write always happens.
  // If saving fails, the service is never told.
  Error err = settings::Update(
      [](settings::Settings& s) {
        s.Connection.TrafficMode = settings::TrafficModeFull;
        return true;
      },
      opts_.store);
  if (err) return err;
  return service_->SetTrafficMode(settings::TrafficModeFull.str());
}

// The context is stored first so that events and second launches work from here on. The order that
// follows matters: the registry sync, then loading settings, then the entry sync, then the tray,
// the relay and the tasks.
void Backend::Startup(const ShellContextPtr& ctx) {
  {
    std::lock_guard lock(mu);
    ctx_ = ctx;
  }
  opts_.autostart.syncFromRegistry();
  // Loaded after the registry sync, which may have switched settings on.
  settings::Settings s = settings::LoadOrDefault(opts_.store);
  // The StartWithWindows setting decides whether the entry should exist. A failure is only logged
  // as a warning and does not stop start-up.
  if (Error err = opts_.autostart.syncSetting(s.App.StartWithWindows)) {
    ctx->LogWarning("failed to sync Windows autostart: " + err.Text());
  }
  // The tray receives *this, so it may call back into the backend from now on.
  StopFn stop = opts_.startTray(ctx, *this);
  // The relay's callback captures its own reference to the service rather than this.
  auto relay = std::make_unique<OsEventRelay>(
      [service = service_](std::string_view why) { service->CheckLiveness(why); }, opts_.osEvents);
  {
    std::lock_guard lock(mu);
    stopTray_ = std::move(stop);
    osEvents_ = std::move(relay);
  }
  // The forwarder runs on the task group until shuttingDown_ fires.
  tasks_.Go([this] { forwardSnapshots(); });

  // An auto-connect needs all four conditions: launched by autostart, the setting on, and an
  // active activation. It waits autoConnectDelay (2 s by default) and gives up if shutdown is
  // signalled during the wait.
  if (opts_.launchedByAutoStart() && s.Connection.AutoConnectOnLaunch && service_->GetActivation().Active) {
    Duration delay = opts_.autoConnectDelay;
    tasks_.Go([this, delay] {
      if (shuttingDown_.WaitFor(delay)) return;
      Connect();
    });
  }
}

// The teardown order is the tray, then the relay, then the signal, then service Close, then
// joining the tasks. stopTray_ is cleared so the stopper cannot run a second time.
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
  // The signal fires before Close so that the forwarder's Receive and a pending delayed connect
  // stop waiting. Wait comes last because the forwarder may still be using the service.
  shuttingDown_.Fire();
  service_->Close();
  tasks_.Wait();
}

// Returns at once when the service offers no queue. Each snapshot is emitted before mu is taken,
// because emit calls Context, which locks the same non-recursive mutex. lastSnapshot_ is updated
// under that lock after the listener has run.
void Backend::forwardSnapshots() {
  std::shared_ptr<vpn::SnapshotQueue> events = service_->Events();
  if (!events) return;
  while (auto snap = events->Receive(Token(), &shuttingDown_)) {
    appservice::SnapshotDTO dto = appservice::mapSnapshot(*snap);
    emit(kEventSnapshot, dto);
    std::lock_guard lock(mu);
    if (snapshotListener_) snapshotListener_(dto);
    lastSnapshot_ = std::move(dto);
  }
}

// Runs on the single-instance listener's thread. Before Startup there is no context, so the window
// is left alone.
void onSecondLaunch(Backend& b) {
  ShellContextPtr ctx = b.Context();
  if (!ctx) return;
  ctx->WindowUnminimise();
  ctx->WindowShow();
  ctx->WindowCenter();
}

namespace {

// A successful call with no value answers the page with JSON null.
Result<json> answer(const Error& err) {
  if (err) return Fail(err);
  return json(nullptr);
}

// A successful value is converted to JSON through its JSON mapping, and a failure passes its error
// on.
template <class T>
Result<json> answer(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json(*r);
}

// Argument problems name the method, so a caller sees which call was wrong.
Error argsError(std::string_view method, const Error& err) { return Wrap(method, err); }

}  // namespace

// The helpers capture d by reference, which is only used while BindBackend runs, and capture name
// by value because each bound call needs it later for its error text. The argument count is always
// checked before any argument is read.
void BindBackend(Dispatcher& d, Backend& b) {
  auto noArgs = [&d](std::string name, std::function<Result<json>()> fn) {
    d.Bind(name, [name, fn = std::move(fn)](const json& args) -> Result<json> {
      if (Error err = expectArgCount(args, 0)) return Fail(argsError(name, err));
      return fn();
    });
  };
  auto oneBool = [&d](std::string name, std::function<Result<json>(bool)> fn) {
    d.Bind(name, [name, fn = std::move(fn)](const json& args) -> Result<json> {
      if (Error err = expectArgCount(args, 1)) return Fail(argsError(name, err));
      // A non-boolean argument fails with the method's name, for example "SetAutoReconnect: …",
      // and the backend is never called.
      auto on = boolArg(args, 0);
      if (!on) return Fail(argsError(name, on.error()));
      return fn(*on);
    });
  };

  d.Bind("ActivateAccess", [&b](const json& args) -> Result<json> {
    if (Error err = expectArgCount(args, 1)) return Fail(argsError("ActivateAccess", err));
    auto link = stringArg(args, 0);
    if (!link) return Fail(argsError("ActivateAccess", link.error()));
    return answer(b.ActivateAccess(*link));
  });
  noArgs("Connect", [&b] { return answer(b.Connect()); });
  noArgs("Disconnect", [&b] { return answer(b.Disconnect()); });
  noArgs("Toggle", [&b] { return answer(b.Toggle()); });
  noArgs("ResetKey", [&b] { return answer(b.ResetKey()); });
  noArgs("GetSnapshot", [&b] { return Result<json>(json(b.GetSnapshot())); });
  noArgs("GetRecovering", [&b] { return Result<json>(json(b.GetRecovering())); });
  noArgs("GetRuntimeLogPath", [&b] { return Result<json>(json(b.GetRuntimeLogPath())); });
  // The one argument is the maximum number of bytes, read as an integer. Apart from argument
  // errors this call cannot fail.
  d.Bind("GetRuntimeLogTail", [&b](const json& args) -> Result<json> {
    if (Error err = expectArgCount(args, 1)) return Fail(argsError("GetRuntimeLogTail", err));
    auto n = intArg(args, 0);
    if (!n) return Fail(argsError("GetRuntimeLogTail", n.error()));
    return json(b.GetRuntimeLogTail(*n));
  });
  noArgs("GetActivation", [&b] { return Result<json>(json(b.GetActivation())); });
  noArgs("GetServers", [&b] { return answer(b.GetServers()); });
  noArgs("GetServerSelection", [&b] { return Result<json>(json(b.GetServerSelection())); });
  // The two string arguments are positional: the mode first, then the server ID.
  d.Bind("SetServerSelection", [&b](const json& args) -> Result<json> {
    if (Error err = expectArgCount(args, 2)) return Fail(argsError("SetServerSelection", err));
    auto mode = stringArg(args, 0);
    if (!mode) return Fail(argsError("SetServerSelection", mode.error()));
    auto id = stringArg(args, 1);
    if (!id) return Fail(argsError("SetServerSelection", id.error()));
    return answer(b.SetServerSelection(*mode, *id));
  });
  noArgs("GetStartVpnWithSystem", [&b] { return Result<json>(json(b.GetStartVpnWithSystem())); });
  oneBool("SetStartVpnWithSystem", [&b](bool on) { return answer(b.SetStartVpnWithSystem(on)); });
  noArgs("GetLivenessChecks", [&b] { return Result<json>(json(b.GetLivenessChecks())); });
  oneBool("SetLivenessChecks", [&b](bool on) { return answer(b.SetLivenessChecks(on)); });
  noArgs("GetTrafficBlocking", [&b] { return Result<json>(json(b.GetTrafficBlocking())); });
  oneBool("SetTrafficBlocking", [&b](bool on) { return answer(b.SetTrafficBlocking(on)); });
  noArgs("GetNetworkGuard", [&b] { return Result<json>(json(b.GetNetworkGuard())); });
  noArgs("GetAutoReconnect", [&b] { return Result<json>(json(b.GetAutoReconnect())); });
  oneBool("SetAutoReconnect", [&b](bool on) { return answer(b.SetAutoReconnect(on)); });
  noArgs("GetTrafficMode", [&b] { return Result<json>(json(b.GetTrafficMode())); });
  d.Bind("SetTrafficMode", [&b](const json& args) -> Result<json> {
    if (Error err = expectArgCount(args, 1)) return Fail(argsError("SetTrafficMode", err));
    auto mode = stringArg(args, 0);
    if (!mode) return Fail(argsError("SetTrafficMode", mode.error()));
    return answer(b.SetTrafficMode(*mode));
  });
}

}  // namespace quarlo::app
